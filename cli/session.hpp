// What most commands do first: find the repository they work on (-R, else
// the working folder they run in), open it, and name check-ins; and the one
// record of a check-in that text and --json output are both made from.
// Plain functions, the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "context.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/history.hpp"
#include "workdir.hpp"

namespace vorn::cli {

struct Session {
  std::filesystem::path database;
  std::optional<WorkState> work;  // when the command runs in a working folder of this repository
  core::repo::Repository repo;
};

// -R when given, else the working folder's repository; a usage failure when neither.
Outcome<Session> open_session(const Context& context, bool writable);

// The working folder the command runs in; a failure naming the command when there is none.
Outcome<WorkState> require_working_folder(const Context& context, std::string_view command);

// The full hash a CHECKIN argument names: a hash, a unique prefix, a branch (its tip) or a tag.
Outcome<std::string> resolve(const Session& session, std::string_view name);
// The check-in a CHECKIN argument names, or without one the check-in a
// command means by default: the working folder's, else the tip of trunk;
// nullopt when there is no argument and the repository is empty.
Outcome<std::optional<std::string>> chosen_checkin(const Session& session,
                                                   const std::optional<std::string>& name);
// The tip of trunk, else the newest check-in; nullopt in an empty repository.
Outcome<std::optional<std::string>> tip_of_trunk(const core::repo::Repository& repo);

// The files of a check-in, from its manifest alone (contents not read).
Outcome<std::vector<core::artifact::ManifestFile>> checkin_files(const core::repo::Repository& repo,
                                                                 const std::string& checkin);

// The working folder against its check-in: every file scanned, those the
// check-in also has hashed (the stat cache saved when it learned something;
// a file the check-in lacks is added whatever it holds), and what changed.
// Symbolic links and special files are named once each in a warning.
struct WorkingStatus {
  Scan scan;
  std::vector<core::artifact::ManifestFile> checkin;
  std::vector<StatusEntry> changes;
  StatCache cache;  // as loaded, with what hashing the files taught it
  DatabaseId database;
};
// The check-in's file list comes from the cache when it kept it, else from
// `repo`, or with a null `repo` from the working folder's repository opened
// for reading. A caller that saves the cache itself later (commit) passes
// save_cache false.
Outcome<WorkingStatus> working_status(const Context& context, const core::repo::Repository* repo,
                                      const WorkState& work, Progress* progress, bool save_cache = true);

// The record of a check-in in --json output:
// {"hash","time","user","comment","branch","tags":[..],"parents":[..]}.
Json checkin_json(const core::repo::CheckinInfo& info);
// The text form: a header line with the hash, branch and tags, then author,
// date and the indented comment.
std::string checkin_text(const Context& context, const core::repo::CheckinInfo& info);

}  // namespace vorn::cli
