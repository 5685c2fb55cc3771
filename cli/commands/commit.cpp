// caldrex commit -m TEXT [--author NAME] [--branch NEW]: a check-in of the
// whole working folder (every regular file not ignored), whose parent is the
// working folder's check-in. Refuses when nothing changed and when the branch
// has moved on since the working folder's check-in. Every file is read with
// its stat checked before and after, so a file that changes or vanishes while
// being committed fails the commit; the store writes the check-in in one
// transaction, so a failure leaves the repository as it was.
#include "vorn/core/repo/builders/commit.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "command.hpp"
#include "location.hpp"
#include "session.hpp"
#include "vorn/core/hash.hpp"

namespace vorn::cli {

namespace {

struct Options {
  std::string message;
  std::optional<std::string> author;
  std::optional<std::string> branch;
};

std::string default_author() {
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "caldrex";
}

std::optional<std::string> bad_branch_name(const std::string& name) {
  if (name.empty()) return "a branch name cannot be empty";
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7f) return "a branch name cannot hold spaces or control characters";
  }
  return std::nullopt;
}

Outcome<int> run(Context& context, const Options& options) {
  auto work = require_working_folder(context, "commit");
  if (!work) return std::unexpected(std::move(work.error()));
  const std::string author = options.author.value_or(default_author());
  if (author.empty() || author.find_first_of("\n\r") != std::string::npos) {
    return usage("the author must be one non-empty line");
  }
  auto repo = open_repository(work->database, true);
  if (!repo) return std::unexpected(std::move(repo.error()));

  std::string branch = work->branch;
  if (options.branch) {
    if (auto why = bad_branch_name(*options.branch)) return usage(*why);
    auto existing = core::repo::branches(*repo);
    if (!existing) return fail(existing.error());
    for (const auto& b : *existing) {
      if (b.name == *options.branch) {
        return fail("branch '" + b.name + "' already exists; --branch starts a new one");
      }
    }
    branch = *options.branch;
  }

  Progress progress("committing");
  auto status = working_status(context, &*repo, *work, &progress, false);
  if (!status) return std::unexpected(std::move(status.error()));
  if (status->changes.empty()) {
    // What hashing learned still spares the next run.
    status->cache.set_checkin(work->checkin, status->database, status->checkin);
    (void)status->cache.save(work->top);
    return fail("nothing changed since check-in " + short_hash(work->checkin) + "; nothing to commit");
  }

  // Two commits at once must not both start from the same tip: every caldrex
  // commit holds an exclusive lock on the database file from the check of
  // the branch's tip until its check-in is written. (The store's commit
  // transaction offers no hook for the check; SQLite's own locks are POSIX
  // record locks and do not meet this one.)
  const int lock_fd = ::open(work->database.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd < 0) return fail("cannot open " + work->database.string() + ": " + std::strerror(errno));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock_fd};
  while (::flock(lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) return fail("cannot lock " + work->database.string() + ": " + std::strerror(errno));
  }

  if (!options.branch) {
    auto tip = core::repo::latest_checkin(*repo, work->branch);
    if (!tip) return fail(tip.error());
    if (*tip && (*tip)->hash != work->checkin) {
      return fail("branch '" + work->branch + "' has moved on since this working folder's check-in " +
                  (work->checkin.empty() ? std::string("(none)") : short_hash(work->checkin)) +
                  " (its tip is now " + short_hash((*tip)->hash) +
                  "): run 'caldrex update' to catch up (with your changes set aside first), "
                  "or commit them to a new branch with --branch NAME");
    }
  }

  auto reader = FolderReader::open(work->top);
  if (!reader) return std::unexpected(std::move(reader.error()));
  auto builder = core::repo::CommitBuilder(*repo).message(options.message).author(author).branch(branch);
  if (!work->checkin.empty()) builder = std::move(builder).parent(work->checkin);
  // A file holding what the check-in already names is handed over by its
  // hash: only new and changed files are read, hashed and compressed. Both
  // lists are sorted by name.
  const auto& files = status->scan.files;
  const auto& before = status->checkin;
  std::vector<bool> unchanged(files.size());
  std::uint64_t read_bytes = 0;
  for (std::size_t i = 0, k = 0; i < files.size(); ++i) {
    while (k < before.size() && before[k].name < files[i].name) ++k;
    unchanged[i] = k < before.size() && before[k].name == files[i].name && before[k].hash == files[i].hash;
    if (!unchanged[i]) read_bytes += files[i].stat.size;
  }
  // The cache must learn what the files read hold. A few megabytes are
  // hashed here as they pass; more would slow the commit down, and the new
  // check-in's file list names them anyway.
  const bool hash_here = read_bytes <= (8u << 20);
  StatCache& cache = status->cache;
  // With every hash known here, this is the new check-in's file list, in
  // its order (by name), for the cache to spare the next status the database.
  std::vector<core::artifact::ManifestFile> committed_files;
  if (hash_here) committed_files.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ScannedFile& f = files[i];
    if (unchanged[i]) {
      builder = std::move(builder).stored_file(f.name, f.hash);
      if (hash_here) committed_files.push_back({f.name, f.hash});
    } else {
      auto content = reader->read(f.name, f.stat);
      if (!content) return fail("commit failed, nothing was stored: " + content.error().message);
      if (hash_here) {
        std::string content_hash = core::sha3_256_hex(*content);
        cache.put(f.name, f.stat, content_hash, status->scan.started_ns);
        committed_files.push_back({f.name, std::move(content_hash)});
      }
      builder = std::move(builder).file(f.name, std::move(*content));
    }
    progress.update(i + 1, files.size());
  }
  auto hash = std::move(builder).commit();
  progress.done();
  if (!hash) return fail(hash.error(), "commit failed, nothing was stored");

  // The check-in is in the repository now; what follows only records it in
  // the working folder.
  WorkState next = *work;
  next.checkin = *hash;
  next.branch = branch;
  if (auto r = write_state(next); !r) {
    return fail("committed " + *hash +
                " but could not record it in the working folder: " + r.error().message);
  }
  std::size_t counts[4] = {};
  for (const auto& c : status->changes) ++counts[static_cast<int>(c.state)];
  bool listed = hash_here;
  if (!hash_here) {
    if (auto committed = checkin_files(*repo, *hash)) {
      for (std::size_t i = 0, k = 0; i < files.size(); ++i) {
        while (k < committed->size() && (*committed)[k].name < files[i].name) ++k;
        if (!unchanged[i] && k < committed->size() && (*committed)[k].name == files[i].name) {
          cache.put(files[i].name, files[i].stat, (*committed)[k].hash, status->scan.started_ns);
        }
      }
      committed_files = std::move(*committed);
      listed = true;
    }
  }
  if (listed) cache.set_checkin(*hash, status->database, committed_files);
  // The cache now knows every committed file's content: the next status reads none.
  (void)cache.save(work->top);

  context.line("Committed " + context.paint(short_hash(*hash), Colour::Yellow) + " on " + branch + ": " +
               std::to_string(counts[0]) + " added, " + std::to_string(counts[1]) + " changed, " +
               std::to_string(counts[2] + counts[3]) + " removed");
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("-m,--message", options->message, "What the check-in does")->required()->type_name("TEXT");
  app.add_option("--author", options->author, "Who made it (default: $USER)")->type_name("NAME");
  app.add_option("--branch", options->branch, "Start a new branch with this check-in")->type_name("NEW");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command commit_command() { return {"commit", "Record the working folder as a new check-in", &setup}; }

}  // namespace vorn::cli
