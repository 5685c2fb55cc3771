/*
 * Makes a fresh repository at the path given as the only argument, commits one file, reads the
 * check-in back and exits 0 only when it holds exactly one file; 2 on bad usage, 1 printing any
 * error.
 */
#include <cstdio>
#include <filesystem>
#include <vorn/core/repo.hpp>
#include <vorn/core/repo/builders/commit.hpp>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path db = argv[1];
  std::filesystem::remove(db);
  auto repo = vorn::core::repo::Repository::init(db);
  if (!repo) return std::puts(repo.error().message().c_str()), 1;
  auto hash = vorn::core::repo::CommitBuilder(*repo).message("m").author("a").file("f", "x").commit();
  if (!hash) return std::puts(hash.error().message().c_str()), 1;
  auto back = repo->read_checkin(*hash);
  if (!back) return std::puts(back.error().message().c_str()), 1;
  return back->files.size() == 1 ? 0 : 1;
}
