/*
 * Finds and opens the repository a command works on, turns check-in names into full hashes, and
 * compares a working folder with its check-in. open_session takes the database from -R, or else
 * from the working folder found from the start folder, and keeps that folder's state only when it
 * belongs to the same database. working_status works in a fixed order: it gets the check-in's file
 * list from the stat cache or the repository, scans the folder, hashes the files the check-in also
 * has, saves the cache when it learned something, then compares. checkin_json and checkin_text
 * render one CheckinInfo as --json and as text.
 */
#include "session.hpp"

#include <vector>

#include "location.hpp"

namespace vorn::cli {

namespace fs = std::filesystem;

// The working folder is looked up first, so an error while finding it fails the call even when -R
// names a repository.
Outcome<Session> open_session(const Context& context, bool writable) {
  auto work = find_working_folder(start_folder(context.options));
  if (!work) return std::unexpected(std::move(work.error()));
  fs::path database;
  if (!context.options.repository.empty()) {
    auto selected = repository_database(context.options.repository);
    if (!selected) return std::unexpected(std::move(selected.error()));
    database = std::move(*selected);
    // A working folder of another repository says nothing about this one.
    std::error_code ec;
    // With an error_code, equivalent returns false when it cannot compare the two paths, so a
    // working folder whose database cannot be checked is dropped too, leaving Session::work empty.
    if (*work && !fs::equivalent(database, (*work)->database, ec)) work->reset();
  } else if (*work) {
    database = (*work)->database;
  } else {
    return usage("not in a working folder: name a repository with -R NAME or -R PATH");
  }
  auto repo = open_repository(database, writable);
  if (!repo) return std::unexpected(std::move(repo.error()));
  return Session{std::move(database), std::move(*work), std::move(*repo)};
}

// Reads no -R: only the folder found from the start folder counts, and being outside one is a
// plain failure rather than a usage error.
Outcome<WorkState> require_working_folder(const Context& context, std::string_view command) {
  auto work = find_working_folder(start_folder(context.options));
  if (!work) return std::unexpected(std::move(work.error()));
  if (!*work) {
    return fail("'caldrex " + std::string(command) +
                "' works in a working folder, and this is none (make one with 'caldrex checkout')");
  }
  return std::move(**work);
}

Outcome<std::string> resolve(const Session& session, std::string_view name) {
  auto hash = core::repo::resolve_checkin(session.repo, name, true);
  if (!hash) {
    // Only these two error kinds get messages in command-line terms; any other error from the
    // lookup passes through fail as it came.
    if (hash.error().kind() == core::ErrorKind::ArtifactNotFound) {
      return fail("no check-in, branch or tag named '" + std::string(name) + "'");
    }
    if (hash.error().kind() == core::ErrorKind::AmbiguousHash) {
      return fail("'" + std::string(name) +
                  "' is the start of more than one check-in's hash; give more digits");
    }
    return fail(hash.error());
  }
  return std::move(*hash);
}

Outcome<std::optional<std::string>> chosen_checkin(const Session& session,
                                                   const std::optional<std::string>& name) {
  // Choice in order: an explicit name, then the working folder's check-in, then the tip of trunk.
  // A folder whose check-in is empty yields nullopt without asking the repository.
  if (name) {
    auto resolved = resolve(session, *name);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return std::move(*resolved);
  }
  if (session.work) {
    if (session.work->checkin.empty()) return std::nullopt;
    return session.work->checkin;
  }
  return tip_of_trunk(session.repo);
}

Outcome<std::optional<std::string>> tip_of_trunk(const core::repo::Repository& repo) {
  auto latest = core::repo::latest_checkin(repo, "trunk");
  if (!latest) return fail(latest.error());
  // Only an empty answer falls back to the newest check-in on any branch; an error from either
  // query fails the call.
  if (!*latest) {
    latest = core::repo::latest_checkin(repo);
    if (!latest) return fail(latest.error());
  }
  if (!*latest) return std::nullopt;
  return (*latest)->hash;
}

Outcome<std::vector<core::artifact::ManifestFile>> checkin_files(const core::repo::Repository& repo,
                                                                 const std::string& checkin) {
  // An empty hash stands for no check-in, so a folder made from an empty repository compares
  // against an empty list and every file shows as added.
  if (checkin.empty()) return std::vector<core::artifact::ManifestFile>{};
  auto text = repo.read_artifact(checkin);
  if (!text) return fail(text.error(), "cannot read check-in " + short_hash(checkin));
  auto manifest = core::artifact::parse_checkin_manifest(*text);
  if (!manifest) return fail(manifest.error(), "cannot read check-in " + short_hash(checkin));
  return std::move(manifest->files);
}

Outcome<WorkingStatus> working_status(const Context& context, const core::repo::Repository* repo,
                                      const WorkState& work, Progress* progress, bool save_cache) {
  WorkingStatus status;
  auto db = database_file(work.database);
  if (!db) return std::unexpected(std::move(db.error()));
  status.database = *db;
  // The cache is kept in the returned status so that a caller passing save_cache false can save it
  // later, with what hashing taught it.
  status.cache = StatCache::load(work.top);
  StatCache& cache = status.cache;
  // The check-in's file list never changes, so the one the cache kept from
  // this same database spares opening it; otherwise the database is asked
  // and the cache keeps its answer for next time.
  bool learned = false;
  if (cache.knows_checkin(work.checkin, *db)) {
    status.checkin = cache.take_checkin_files();
  } else {
    // opened owns a repository opened for reading just for this call; repo then points into it, so
    // it must live until checkin_files has run.
    std::optional<core::repo::Repository> opened;
    if (repo == nullptr) {
      auto r = open_repository(work.database, false);
      if (!r) return std::unexpected(std::move(r.error()));
      repo = &opened.emplace(std::move(*r));
    }
    auto files = checkin_files(*repo, work.checkin);
    if (!files) return std::unexpected(std::move(files.error()));
    status.checkin = std::move(*files);
    learned = true;
  }
  auto scan = scan_folder(work.top, status.checkin.size());
  if (!scan) return std::unexpected(std::move(scan.error()));
  status.scan = std::move(*scan);
  for (const auto& s : status.scan.skipped) {
    context.warning(display_path(s.name) + ": " + s.what + ", not stored");
  }
  // Both lists are sorted by name: one pass marks the files the check-in has.
  const auto& files = status.scan.files;
  std::vector<bool> known(files.size());
  // Example: check-in [a, c], scan [a, b, c]. a matches at k 0; for b, k moves past a to c, which
  // is not b, so b is unknown; c then matches at k 1. k never moves back, so the pass is linear
  // and needs both lists sorted the same way.
  for (std::size_t i = 0, k = 0; i < files.size(); ++i) {
    while (k < status.checkin.size() && status.checkin[k].name < files[i].name) ++k;
    known[i] = k < status.checkin.size() && status.checkin[k].name == files[i].name;
  }
  auto hashed = hash_files(work.top, status.scan, cache, progress, &known);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  // Saving needs save_cache and either new hashes or a file list that came from the database.
  if ((*hashed > 0 || learned) && save_cache) {
    // Only a speed-up: a working folder we cannot write still has a status.
    cache.set_checkin(work.checkin, *db, status.checkin);
    (void)cache.save(work.top);
  }
  status.changes = compare(work.top, status.checkin, status.scan);
  return status;
}

Json checkin_json(const core::repo::CheckinInfo& info) {
  return Json{{"hash", info.hash},       {"time", format_time(info.mtime)}, {"user", info.user},
              {"comment", info.comment}, {"branch", info.branch},           {"tags", info.tags},
              {"parents", info.parents}};
}

std::string checkin_text(const Context& context, const core::repo::CheckinInfo& info) {
  std::string head = context.paint("checkin " + info.hash, Colour::Yellow);
  std::string names = context.paint(info.branch, Colour::Green);
  for (const auto& tag : info.tags) names += ", " + context.paint("tag: " + tag, Colour::Cyan);
  std::string text = head + " (" + names + ")\n";
  text += "Author: " + info.user + "\n";
  text += "Date:   " + format_time(info.mtime) + "\n";
  // Only a merge gets this line; each short hash is followed by a space and the last space becomes
  // the newline, so two parents give "Merge: p q\n".
  if (info.parents.size() > 1) {
    text += "Merge: ";
    for (const auto& p : info.parents) text += short_hash(p) + " ";
    text.back() = '\n';
  }
  text += "\n";
  std::string_view comment = info.comment;
  // Each comment line gets four spaces: "a\nb" gives "    a\n    b\n". A trailing newline ends the
  // loop with nothing more added, an empty comment adds no line, and an inner blank line becomes
  // four spaces and a newline.
  while (!comment.empty()) {
    const auto nl = comment.find('\n');
    text += "    " + std::string(comment.substr(0, nl)) + "\n";
    if (nl == std::string_view::npos) break;
    comment.remove_prefix(nl + 1);
  }
  return text;
}

}  // namespace vorn::cli
