// The benchmark's history: the same N check-ins over M files written into a
// repository (the rows its committer writes) and into a git repository
// (through fast-import). Each check-in changes a few files; one file, the
// "busy" one, changes in every tenth. Built once per size and kept in a
// cache folder, as building takes minutes. Single-threaded.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::server_bench {

struct HistoryFixture {
  std::vector<std::string> checkins;     // our hashes, oldest first
  std::vector<std::string> git_commits;  // git's, in the same order
  std::string small_file;                // a file of the latest check-in
  std::string busy_file;                 // changed in every tenth check-in
};

// Makes (or finds in `cache`) the history and links it in as `repo_dir`
// (a folder holding db.caldrex) and `git_dir`.
HistoryFixture make_history(const std::filesystem::path& cache, const std::filesystem::path& repo_dir,
                            const std::filesystem::path& git_dir, int checkins, int files);

}  // namespace vorn::server_bench
