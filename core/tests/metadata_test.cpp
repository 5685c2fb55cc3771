/*
 * Tests the repository metadata sidecar: the creation-time text that RepoMetadata::create stamps,
 * the exact TOML text write_metadata produces, the round trip through read_metadata, and the error
 * kinds and messages both calls report. Each test works in its own TempDir. Written files are
 * checked with read_file rather than the library's own reader, except in the round trip.
 */
#include "vorn/core/repo/metadata.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.hpp"

namespace vorn::core::repo {
namespace {

using testing::TempDir;
using vorn::testing::read_file;

TEST(MetadataTest, CreationTimeFormat) {
  using namespace std::chrono;
  // A whole second, so that each case's fraction alone decides the digits after the point.
  const sys_seconds whole = sys_days{year{2026} / 12 / 14} + hours{9} + minutes{59} + seconds{5};
  struct Case {
    system_clock::duration fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-12-14T09:59:05+00:00"},
      {milliseconds{120}, "2026-12-14T09:59:05.120+00:00"},
      {microseconds{123456}, "2026-12-14T09:59:05.123456+00:00"},
      {nanoseconds{123456789}, "2026-12-14T09:59:05.123456789+00:00"},
      {nanoseconds{1000}, "2026-12-14T09:59:05.000001+00:00"},
  };
  // Per the expected texts, the fraction is printed as three, six or nine digits, whichever is the
  // shortest that holds it exactly: 120 ms gives ".120", 1000 ns gives ".000001", and zero gives
  // no fraction at all.
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(whole + c.fraction), c.text);

  const auto made = RepoMetadata::create("core");
  EXPECT_EQ(made.name, "core");
  EXPECT_EQ(made.default_branch, "trunk");
  // A fresh record carries only the name, the default branch and a creation time.
  EXPECT_FALSE(made.description || made.owner);
  ASSERT_TRUE(made.created_at);
  // The clock's fraction varies from run to run, so only the shape of the text is checked, with
  // the same three fraction widths as above.
  EXPECT_TRUE(std::regex_match(
      *made.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << *made.created_at;
}

TEST(MetadataTest, WritesKeysInOrderAndOnlyWhenPresent) {
  TempDir dir;
  RepoMetadata m{
      .name = "core", .description = "Default core repository", .created_at = "2026-12-14T09:59:05+00:00"};
  // Neither directory exists yet, so write_metadata must create the parents itself.
  const auto path = dir / "nested/deeper/repo.toml";
  ASSERT_TRUE(write_metadata(path, m));
  // default_branch was never set on `m`; it is written from the field's default. Optional fields
  // left empty write no line at all.
  EXPECT_EQ(read_file(path),
            "name = \"core\"\n"
            "description = \"Default core repository\"\n"
            "created_at = \"2026-12-14T09:59:05+00:00\"\n"
            "default_branch = \"trunk\"\n");

  RepoMetadata bare{.name = "x", .owner = "me"};
  ASSERT_TRUE(write_metadata(path, bare));  // replaces the whole file
  EXPECT_EQ(read_file(path), "name = \"x\"\nowner = \"me\"\ndefault_branch = \"trunk\"\n");
}

TEST(MetadataTest, RoundTripsAwkwardText) {
  TempDir dir;
  // Quote, backslash, newline, tab and non-ASCII letters all have to survive escaping on write and
  // unescaping on read.
  RepoMetadata m = RepoMetadata::create("quote \" back \\ slash");
  m.description = "line\nfeed\ttab ünï";
  m.owner = "'single'";
  ASSERT_TRUE(write_metadata(dir / "repo.toml", m));
  auto back = read_metadata(dir / "repo.toml");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(MetadataTest, BareFileNameGoesToCurrentDirectory) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The old directory is restored before any assertion, because a failing ASSERT returns at once
  // and would leave the process inside a directory that TempDir then removes.
  std::filesystem::current_path(dir.path());
  auto r = write_metadata("repo.toml", RepoMetadata::create("core"));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::filesystem::exists(dir / "repo.toml"));
}

TEST(MetadataTest, Errors) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  // The parent "file" is a regular file, so no directory can be made beneath it, and the system's
  // ENOTDIR text follows the "io error: " prefix.
  auto blocked = write_metadata(dir / "file/repo.toml", RepoMetadata::create("core"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), MetadataErrorKind::Io);
  EXPECT_EQ(blocked.error().message(), "io error: Not a directory");

  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"not toml", "name = = 1\n"},
      {"name not a string", "name = 5\ndefault_branch = \"trunk\"\n"},
      {"no name", "default_branch = \"trunk\"\n"},
      {"no default branch", "name = \"core\"\n"},
  };
  for (const auto& c : cases) {
    // Truncated each time, so no case inherits text from the one before it.
    std::ofstream(dir / "bad.toml", std::ios::trunc) << c.text;
    auto r = read_metadata(dir / "bad.toml");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), MetadataErrorKind::Parse) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("toml parse error: ")) << r.error().message();
    // Parse messages must stay on one line, even when the parser's own report spans several.
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos) << r.error().message();
  }
  // A missing file counts as an I/O failure, not a parse failure.
  EXPECT_EQ(read_metadata(dir / "absent.toml").error().kind(), MetadataErrorKind::Io);
}

}  // namespace
}  // namespace vorn::core::repo
