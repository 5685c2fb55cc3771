// Writes that fail part-way: for n = 0, 1, 2, ... the n-th write to the
// repository's files (and every one after it) fails, until the operation
// gets through without reaching n. Every outcome must be all or nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "faulty_vfs.hpp"
#include "test_support.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"
#include "vorn/core/repo/history.hpp"

namespace vorn::core::repo {
namespace {

using testing::FaultyVfs;
using testing::query;
using testing::Row;
using testing::TempDir;

constexpr long kGiveUp = 2000;  // far more writes than any case here makes

std::vector<Row> all_rows(const std::filesystem::path& path) {
  std::vector<Row> rows;
  for (const char* table :
       {"blob", "event", "tag", "tagxref", "plink", "leaf", "filename", "mlink", "config", "user"}) {
    for (auto& r : query(path, std::string("SELECT '") + table + "', * FROM " + table)) rows.push_back(r);
  }
  return rows;
}

void expect_sound(const Repository& repo, const std::string& context) {
  auto problems = verify(repo);
  ASSERT_TRUE(problems) << context << ": " << problems.error().message();
  EXPECT_TRUE(problems->empty()) << context << ": " << problems->front().artifact << " "
                                 << problems->front().what;
}

std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FaultTest, CommitIsWholeOrAbsentWhicheverWriteFails) {
  FaultyVfs::install();
  TempDir dir;
  const auto path = dir / "db.caldrex";
  std::string first;
  {
    auto repo = Repository::init(path);
    ASSERT_TRUE(repo);
    auto c0 = CommitBuilder(*repo).message("m").author("a").file("a", "one").file("b", "two").commit();
    ASSERT_TRUE(c0);
    first = *c0;
  }
  // Large enough to spill over many pages, so the commit makes many writes.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i * 7919 % 100003) + "\n";

  long n = 0;
  for (; n < kGiveUp; ++n) {
    const auto before = all_rows(path);
    Result<std::string> result = std::unexpected(VornCaldrexError::sync("not run"));
    bool tripped = false;
    {
      auto repo = Repository::open(path);
      ASSERT_TRUE(repo) << "n=" << n << ": " << repo.error().message();
      auto builder = CommitBuilder(*repo)
                         .message("second")
                         .author("a")
                         .parent(first)
                         .file("a", "changed")
                         .file("c", big);
      FaultyVfs::fail_from(n);
      result = std::move(builder).commit();
      tripped = FaultyVfs::tripped();
      FaultyVfs::fail_from(-1);
    }
    auto repo = Repository::open(path);
    ASSERT_TRUE(repo) << "n=" << n;
    if (!result) {
      ASSERT_TRUE(tripped) << "n=" << n << ": failed on its own: " << result.error().message();
      // The error is the failed write's, not a later ROLLBACK's.
      EXPECT_EQ(result.error().kind(), ErrorKind::Database) << "n=" << n << ": " << result.error().message();
      EXPECT_EQ(all_rows(path), before) << "n=" << n;
      expect_sound(*repo, "n=" + std::to_string(n));
      continue;
    }
    auto latest = latest_checkin(*repo);
    ASSERT_TRUE(latest && *latest) << "n=" << n;
    EXPECT_EQ((*latest)->hash, *result) << "n=" << n;
    auto read = repo->read_checkin(*result);
    ASSERT_TRUE(read) << "n=" << n << ": " << read.error().message();
    expect_sound(*repo, "n=" + std::to_string(n));
    if (!tripped) break;
    // Succeeded although a write failed (one after the commit point, such as
    // a checkpoint): the check-in is whole. Undo it for the next round.
    ADD_FAILURE() << "n=" << n << ": commit reported success after a failed write";
    break;
  }
  EXPECT_GT(n, 3) << "the commit made suspiciously few writes";
  EXPECT_LT(n, kGiveUp);
}

TEST(FaultTest, CreatedRepositoryIsWholeOrAbsentWhicheverWriteFails) {
  FaultyVfs::install();
  long n = 0;
  for (; n < kGiveUp; ++n) {
    TempDir dir;
    const auto path = dir / "db.caldrex";
    FaultyVfs::fail_from(n);
    auto created = Repository::create(path, [](const Repository& repo) -> Result<void> {
      auto seeded =
          CommitBuilder(repo).message("seed").author("a").branch("trunk").file("README.md", "hi\n").commit();
      if (!seeded) return std::unexpected(seeded.error());
      return {};
    });
    const bool tripped = FaultyVfs::tripped();
    FaultyVfs::fail_from(-1);
    if (!created) {
      ASSERT_TRUE(tripped) << "n=" << n << ": failed on its own: " << created.error().message();
      // Nothing at all is left: not the repository, not its temporary.
      EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{}) << "n=" << n;
      continue;
    }
    const auto entries = folder_entries(dir.path());
    EXPECT_EQ(entries, std::vector<std::string>{"db.caldrex"})
        << "n=" << n << ": " << entries.size() << " entries, " << entries.back();
    auto repo = Repository::open_readonly(path);
    ASSERT_TRUE(repo) << "n=" << n << ": " << repo.error().message();
    auto page = log(*repo, {});
    ASSERT_TRUE(page) << "n=" << n;
    EXPECT_EQ(page->checkins.size(), 1u) << "n=" << n;
    expect_sound(*repo, "n=" + std::to_string(n));
    if (!tripped) break;
  }
  EXPECT_GT(n, 10) << "creation made suspiciously few writes";
  EXPECT_LT(n, kGiveUp);
}

}  // namespace
}  // namespace vorn::core::repo
