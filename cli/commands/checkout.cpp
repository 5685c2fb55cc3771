// caldrex checkout [-R REPO] [CHECKIN|BRANCH] DIR [--force]: a new working
// folder. Every stored name is checked before anything is written; a new or
// empty DIR is filled in a hidden staging folder beside it and renamed into
// place at the end, so a failed checkout leaves nothing behind. An existing
// non-empty DIR is used only with --force, and then files are written in
// place, never through a symbolic link.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "command.hpp"
#include "location.hpp"
#include "session.hpp"
#include "tree_writer.hpp"

namespace vorn::cli {

namespace {

namespace fs = std::filesystem;

struct Options {
  std::vector<std::string> args;
  bool force = false;
};

// The check-in and branch that NAME means: a branch name gives its tip on
// that branch; anything else gives that check-in on the branch it was made on.
struct Chosen {
  std::string checkin;  // empty for an empty repository
  std::string branch = "trunk";
  std::vector<core::artifact::ManifestFile> files;
  std::optional<std::string> content_md5;
};

Outcome<Chosen> choose(const Session& session, const std::optional<std::string>& name) {
  Chosen chosen;
  auto branches = core::repo::branches(session.repo);
  if (!branches) return fail(branches.error());
  if (!name) {
    auto tip = tip_of_trunk(session.repo);
    if (!tip) return std::unexpected(std::move(tip.error()));
    if (!*tip) return chosen;
    chosen.checkin = **tip;
  } else {
    const auto branch = std::find_if(branches->begin(), branches->end(),
                                     [&](const core::repo::BranchInfo& b) { return b.name == *name; });
    if (branch != branches->end()) {
      chosen.checkin = branch->tip;
    } else {
      auto hash = resolve(session, *name);
      if (!hash) return std::unexpected(std::move(hash.error()));
      chosen.checkin = std::move(*hash);
    }
  }
  auto details = core::repo::checkin_details(session.repo, chosen.checkin);
  if (!details) return fail(details.error(), "cannot read check-in " + short_hash(chosen.checkin));
  chosen.branch = name && std::any_of(branches->begin(), branches->end(),
                                      [&](const core::repo::BranchInfo& b) { return b.name == *name; })
                      ? *name
                      : details->info.branch;
  chosen.files = std::move(details->manifest.files);
  chosen.content_md5 = details->manifest.content_md5;
  return chosen;
}

bool empty_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) == fs::directory_iterator();
}

Outcome<int> run(Context& context, const Options& options) {
  if (options.args.empty() || options.args.size() > 2) return usage("checkout takes [CHECKIN|BRANCH] DIR");
  const std::optional<std::string> name =
      options.args.size() == 2 ? std::optional<std::string>(options.args[0]) : std::nullopt;
  const fs::path target =
      fs::absolute(fs::path(start_folder(context.options)) / options.args.back()).lexically_normal();

  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto chosen = choose(*session, name);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (auto problem = unsafe_names(chosen->files)) {
    return fail("refusing to check out " + short_hash(chosen->checkin) + ": " + *problem);
  }

  struct stat st {};
  const bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode) && !(S_ISLNK(st.st_mode) && fs::is_directory(target))) {
    return fail(target.string() + " exists and is not a folder");
  }
  const bool in_place = exists && !empty_folder(target);
  if (in_place && !options.force) {
    return fail(target.string() + " exists and is not empty (use --force to check out into it)");
  }

  fs::path top = target;
  if (!in_place) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cannot create " + target.parent_path().string() + ": " + ec.message());
    std::string tmpl =
        (target.parent_path() / ("." + target.filename().string() + ".caldrex-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail("cannot create a folder beside " + target.string() + ": " + std::strerror(errno));
    }
    top = tmpl;
  }
  auto abandon = [&](Failure failure) -> Outcome<int> {
    if (!in_place) {
      std::error_code ec;
      fs::remove_all(top, ec);
    }
    return std::unexpected(std::move(failure));
  };

  StatCache cache;
  {
    Progress progress("checking out");
    // The staging folder is ours alone until it is renamed into place, so
    // files are created there directly, on every core; an existing folder
    // gets each file through a temporary name, in order.
    Outcome<void> written;
    if (in_place) {
      FolderWriter writer(top);
      written =
          write_stored_files(session->repo, chosen->files, writer, cache, progress, chosen->content_md5);
    } else {
      written =
          write_stored_files_fresh(session->repo, chosen->files, top, cache, progress, chosen->content_md5);
    }
    if (!written) return abandon(std::move(written.error()));
  }
  WorkState state{top, session->database, chosen->checkin, chosen->branch};
  if (auto r = write_state(state); !r) return abandon(std::move(r.error()));
  if (auto db = database_file(session->database)) cache.set_checkin(chosen->checkin, *db, chosen->files);
  if (auto r = cache.save(top); !r) return abandon(std::move(r.error()));

  if (!in_place) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(top.c_str(), 0777 & ~mask);
    int rc = exists ? ::rename(top.c_str(), target.c_str())
                    : ::renameat2(AT_FDCWD, top.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      const int err = errno;
      return abandon(Failure{err == EEXIST || err == ENOTEMPTY
                                 ? target.string() + " appeared while checking out; nothing was written"
                                 : "cannot create " + target.string() + ": " + std::strerror(err)});
    }
  }
  if (chosen->checkin.empty()) {
    context.line("Checked out an empty repository into " + target.string() + " (branch " + chosen->branch +
                 ")");
  } else {
    context.line("Checked out " + short_hash(chosen->checkin) + " (branch " + chosen->branch + ") into " +
                 target.string() + ": " + std::to_string(chosen->files.size()) + " files");
  }
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("args", options->args,
                 "[CHECKIN|BRANCH] DIR: what to check out (default: the tip of trunk) and where")
      ->required();
  app.add_flag("--force", options->force, "Check out into an existing folder that is not empty");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command checkout_command() {
  return {"checkout", "Make a new working folder from a check-in or branch", &setup};
}

}  // namespace vorn::cli
