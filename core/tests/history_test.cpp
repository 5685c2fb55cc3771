/*
 * Exercises the repository's history queries against one small fixed history: log paging, check-in
 * records, name resolution, details, branches and tags, per-file history with and without a cache,
 * check-in and content diffs, damage found by verify, and reads that check the hash beside the
 * caller's work. The fixture builds five check-ins through CommitBuilder, then rewrites their
 * times with direct SQL so every query orders by a known day. Tests that damage the database
 * either write to the fixture's file through exec_sql or copy it first, after dropping the
 * fixture's handle.
 */
#include "vorn/core/repo/history.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo/builders/commit.hpp"

namespace vorn::core::repo {
namespace {

using testing::exec_sql;
using testing::query;
using testing::query_one;
using testing::TempDir;

// Marks an empty slot in the case tables: no cursor, no next page, or an expected error instead of
// a check-in.
constexpr int kNone = -1;

// A small history with a branch, a binary file, a removal and a re-adding:
//   c0 trunk: a.txt, b.txt
//   c1 trunk (c0): a.txt changed
//   c2 feature (c1): b.txt removed, c.bin added
//   c3 trunk (c1): a.txt changed
//   c4 feature (c2): b.txt added again, with new content
// Each check-in gets its own day, so the order is by time, not by rid.
class HistoryTest : public ::testing::Test {
 protected:
  // Check-ins go in the order of the diagram, since each parent is given as an index into c_ and
  // must already be there. After all five exist, one transaction gives check-in i day 2460000 + i,
  // so c0 is oldest and c4 newest.
  void SetUp() override {
    auto repo = Repository::init(path_);
    ASSERT_TRUE(repo) << repo.error().message();
    repo_.emplace(std::move(*repo));
    commit({{"a.txt", "one\n"}, {"b.txt", "bee\n"}}, std::nullopt, std::nullopt, "first");
    commit({{"a.txt", "one\ntwo\n"}, {"b.txt", "bee\n"}}, 0, std::nullopt, "second");
    commit({{"a.txt", "one\ntwo\n"}, {"c.bin", std::string("\0\x01\x02", 3)}}, 1, "feature", "branch off");
    commit({{"a.txt", "one\ntwo\nthree\n"}, {"b.txt", "bee\n"}}, 1, std::nullopt, "third");
    commit({{"a.txt", "one\ntwo\n"}, {"b.txt", "bee2\n"}, {"c.bin", std::string("\0\x01\x02", 3)}}, 2,
           "feature", "b again");
    std::string sql = "BEGIN;";
    // For example, c3 gets day 2460003.0 in every table that holds a time for it.
    for (std::size_t i = 0; i < c_.size(); ++i) sql += set_day_sql(i, 2460000.0 + static_cast<double>(i));
    exec_sql(path_, sql + "COMMIT;");
  }

  // The builder is moved into each call and taken back from it, so b is reassigned at every step.
  // A parent index must name a check-in already committed.
  void commit(std::vector<std::pair<std::string, std::string>> files, std::optional<int> parent,
              std::optional<std::string> branch, std::string message) {
    auto b = CommitBuilder(*repo_).message(std::move(message)).author("ann");
    if (parent) b = std::move(b).parent(c_[*parent]);
    if (branch) b = std::move(b).branch(*branch);
    for (auto& [name, content] : files) b = std::move(b).file(name, content);
    auto hash = std::move(b).commit();
    ASSERT_TRUE(hash) << hash.error().message();
    c_.push_back(*hash);
  }
  // Looks the rid up by full hash on a connection of its own and returns it as text, ready to
  // splice into SQL.
  std::string rid(std::size_t i) const {
    return query_one(path_, "SELECT rid FROM blob WHERE uuid = '" + c_[i] + "'");
  }
  // Writes the same time into event, tagxref and plink for one check-in, so every table the
  // history queries might order by agrees.
  std::string set_day_sql(std::size_t i, double day) const {
    const std::string d = std::to_string(day);
    return "UPDATE event SET mtime = " + d + " WHERE objid = " + rid(i) + ";UPDATE tagxref SET mtime = " + d +
           " WHERE rid = " + rid(i) + ";UPDATE plink SET mtime = " + d + " WHERE cid = " + rid(i) + ";";
  }
  // Turns check-in indices into their hashes, for comparing parent and child lists.
  std::vector<std::string> hashes(std::initializer_list<int> idx) const {
    std::vector<std::string> out;
    for (int i : idx) out.push_back(c_[i]);
    return out;
  }

  TempDir dir_;
  // The file is opened both by repo_ and by the helper functions' own connections, which see each
  // other's committed writes.
  std::filesystem::path path_ = dir_ / "db.caldrex";
  std::optional<Repository> repo_;
  std::vector<std::string> c_;
};

// Pages run newest first. The after cursor is exclusive, and next is the last hash on the page
// whenever more check-ins remain. For example, limit 2 gives c4, c3 with next c3, and continuing
// from c3 gives c2, c1. With limit 1 after c1, only c0 remains, so next is empty rather than
// pointing at a final empty page. A cursor on another branch's check-in still places the page by
// time: trunk after c2 gives c1, c0.
TEST_F(HistoryTest, LogPages) {
  struct Case {
    const char* name;
    std::size_t limit;
    int after;
    std::optional<std::string> branch;
    std::vector<int> expected;
    int next;
  };
  const Case cases[] = {
      {"all", 50, kNone, {}, {4, 3, 2, 1, 0}, kNone},
      {"first page", 2, kNone, {}, {4, 3}, 3},
      {"middle page", 2, 3, {}, {2, 1}, 1},
      {"last page, short", 2, 1, {}, {0}, kNone},
      {"page that ends exactly at the end", 1, 1, {}, {0}, kNone},
      {"one branch", 1, kNone, "feature", {4}, 4},
      {"one branch, continued", 5, 4, "feature", {2}, kNone},
      {"trunk skips the branch", 5, kNone, "trunk", {3, 1, 0}, kNone},
      {"after a check-in of another branch", 5, 2, "trunk", {1, 0}, kNone},
      {"unknown branch", 5, kNone, "nope", {}, kNone},
      {"limit zero", 0, kNone, {}, {}, kNone},
  };
  for (const auto& c : cases) {
    LogQuery q;
    q.limit = c.limit;
    // The cursor is given as a 12-character prefix, while next comes back as the full hash.
    if (c.after != kNone) q.after = c_[c.after].substr(0, 12);
    q.branch = c.branch;
    auto page = log(*repo_, q);
    ASSERT_TRUE(page) << c.name << ": " << page.error().message();
    std::vector<std::string> got;
    for (const auto& ci : page->checkins) got.push_back(ci.hash);
    std::vector<std::string> want;
    for (int i : c.expected) want.push_back(c_[i]);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(page->next, c.next == kNone ? std::nullopt : std::optional<std::string>(c_[c.next])) << c.name;
  }
}

// With no limit given, all five come back newest first, so index 3 is c1 and index 4 is the root
// c0, which has no parents. Tags are listed by name, so alpha comes before v1.0. The mtime is the
// day SetUp wrote.
TEST_F(HistoryTest, LogRecordsCarryEverything) {
  ASSERT_TRUE(add_tag(*repo_, "v1.0", c_[1]));
  ASSERT_TRUE(add_tag(*repo_, "alpha", c_[1]));
  auto page = log(*repo_, {});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->checkins.size(), 5u);
  const CheckinInfo& c1 = page->checkins[3];
  EXPECT_EQ(c1.hash, c_[1]);
  EXPECT_EQ(std::to_string(c1.rid), rid(1));
  EXPECT_DOUBLE_EQ(c1.mtime, 2460001.0);
  EXPECT_EQ(c1.user, "ann");
  EXPECT_EQ(c1.comment, "second");
  EXPECT_EQ(c1.branch, "trunk");
  EXPECT_EQ(c1.tags, (std::vector<std::string>{"alpha", "v1.0"}));
  EXPECT_EQ(c1.parents, hashes({0}));
  EXPECT_EQ(page->checkins[2].branch, "feature");
  EXPECT_TRUE(page->checkins[2].tags.empty());
  EXPECT_TRUE(page->checkins[4].parents.empty());

  // latest_checkin yields a result holding an optional. With no branch it gives the newest
  // check-in overall, c4; with trunk it gives c3.
  auto latest = latest_checkin(*repo_);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->hash, c_[4]);
  auto latest_trunk = latest_checkin(*repo_, "trunk");
  ASSERT_TRUE(latest_trunk && *latest_trunk);
  EXPECT_EQ((*latest_trunk)->hash, c_[3]);
}

TEST_F(HistoryTest, MergeParentsComePrimaryFirstThenAsLinked) {
  // c4 merges c3 and then c0 into its own line; its primary link is written
  // last, and the merged parents are linked in an order that is neither the
  // order of their rids nor of their hashes.
  const std::string c4 = rid(4);
  // After this, c4's links were written in the order c3, c0, then c2 as primary, since the primary
  // row is deleted and inserted again. The expected order c2, c3, c0 puts the primary first and
  // the others as linked. Both log and checkin_details must give it.
  exec_sql(path_, "BEGIN; INSERT INTO plink(pid, cid, isprim, mtime) VALUES (" + rid(3) + ", " + c4 +
                      ", 0, 0); INSERT INTO plink(pid, cid, isprim, mtime) VALUES (" + rid(0) + ", " + c4 +
                      ", 0, 0); DELETE FROM plink WHERE cid = " + c4 + " AND pid = " + rid(2) +
                      "; INSERT INTO plink(pid, cid, isprim, mtime) VALUES (" + rid(2) + ", " + c4 +
                      ", 1, 0); COMMIT;");
  const auto want = hashes({2, 3, 0});
  auto page = log(*repo_, {});
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_FALSE(page->checkins.empty());
  EXPECT_EQ(page->checkins[0].parents, want);
  EXPECT_EQ(page->checkins[1].parents, hashes({1}));
  auto d = checkin_details(*repo_, c_[4]);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->info.parents, want);
}

// With every check-in on the same day, the tie has to be broken by rid, newest first. Paging by
// two must still visit each check-in exactly once, across three pages here.
TEST_F(HistoryTest, EqualTimesPageByRid) {
  std::string sql = "BEGIN;";
  for (std::size_t i = 0; i < c_.size(); ++i) sql += set_day_sql(i, 2460000.0);
  exec_sql(path_, sql + "COMMIT;");
  std::vector<std::string> seen;
  LogQuery q;
  q.limit = 2;
  // Follows next until it comes back empty.
  for (;;) {
    auto page = log(*repo_, q);
    ASSERT_TRUE(page) << page.error().message();
    for (auto& ci : page->checkins) seen.push_back(ci.hash);
    if (!page->next) break;
    q.after = page->next;
  }
  EXPECT_EQ(seen, hashes({4, 3, 2, 1, 0}));
}

// Uses a fresh repository beside the fixture's. latest_checkin succeeds but holds no check-in, and
// branches and verify both return empty lists.
TEST_F(HistoryTest, EmptyRepository) {
  TempDir dir;
  auto empty = Repository::init(dir / "db.caldrex");
  ASSERT_TRUE(empty);
  auto page = log(*empty, {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->checkins.empty());
  EXPECT_FALSE(page->next);
  auto latest = latest_checkin(*empty);
  ASSERT_TRUE(latest);
  EXPECT_FALSE(*latest);
  auto b = branches(*empty);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->empty());
  auto v = verify(*empty);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
}

TEST_F(HistoryTest, ResolveCheckin) {
  ASSERT_TRUE(add_tag(*repo_, "release", c_[1]));
  // A prefix that two artifacts share. Manifests' names change with their
  // time, so only a count settles it: of 17 blobs or more, two share their
  // first hex digit.
  commit({{"s1", "1"}, {"s2", "2"}, {"s3", "3"}, {"s4", "4"}, {"s5", "5"}, {"s6", "6"}}, std::nullopt,
         "spare", "spare");
  ASSERT_GE(std::stoi(query_one(path_, "SELECT count(*) FROM blob")), 17);
  // Picks a first hex digit that at least two blobs share. As a one-character name it matches
  // several artifacts, which must be reported as ambiguous rather than not found.
  const std::string shared = query_one(
      path_, "SELECT substr(uuid, 1, 1) FROM blob GROUP BY substr(uuid, 1, 1) HAVING count(*) > 1 LIMIT 1");
  const std::string file_hash = sha3_256_hex("one\n");
  // An upper-case 10-character prefix of c2's hash, so lookup must ignore case.
  std::string upper = c_[2].substr(0, 10);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    bool symbolic;
    int expected;  // check-in index, or kNone for an error
    ErrorKind error = ErrorKind::ArtifactNotFound;
  };
  // A tag or branch name resolves only when symbolic is true; a branch names its newest check-in.
  // A file's hash, even in full, is not a check-in and is not found. The last case is a
  // well-formed 20-digit prefix that matches nothing.
  const Case cases[] = {
      {c_[3], false, 3},
      {c_[3].substr(0, 8), false, 3},
      {upper, false, 2},
      {"release", true, 1},
      {"release", false, kNone},
      {"feature", true, 4},
      {"trunk", true, 3},
      {"feature", false, kNone},
      {file_hash, true, kNone},
      {file_hash.substr(0, 20), false, kNone},
      {shared, false, kNone, ErrorKind::AmbiguousHash},
      {"no-such-name", true, kNone},
      {"0123456789abcdef0123", false, kNone},
  };
  for (const auto& c : cases) {
    auto got = resolve_checkin(*repo_, c.name, c.symbolic);
    if (c.expected == kNone) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind(), c.error) << c.name << ": " << got.error().message();
      // Every error carries the name exactly as it was given.
      EXPECT_EQ(got.error().detail(), c.name);
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c_[c.expected]) << c.name;
    }
  }
}

// Looked up by a 16-character prefix. c1's children are c2 and c3, the two check-ins whose parent
// it is. Manifest files come name-first, and the parsed manifest's parent is c0. A file's hash is
// refused as not found, since no check-in has that name.
TEST_F(HistoryTest, CheckinDetails) {
  auto d = checkin_details(*repo_, c_[1].substr(0, 16));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->info.hash, c_[1]);
  EXPECT_EQ(d->info.parents, hashes({0}));
  EXPECT_EQ(d->children, hashes({2, 3}));
  ASSERT_EQ(d->manifest.files.size(), 2u);
  EXPECT_EQ(d->manifest.files[0].name, "a.txt");
  EXPECT_EQ(d->manifest.files[0].hash, sha3_256_hex("one\ntwo\n"));
  EXPECT_EQ(d->manifest.comment, "second");
  EXPECT_EQ(d->manifest.parent, c_[0]);

  auto leaf = checkin_details(*repo_, c_[4]);
  ASSERT_TRUE(leaf);
  EXPECT_TRUE(leaf->children.empty());
  EXPECT_EQ(leaf->manifest.branch, "feature");

  auto file = checkin_details(*repo_, sha3_256_hex("bee\n"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), ErrorKind::ArtifactNotFound);
}

// Branches are listed by name; each tip is the branch's newest check-in, and feature's mtime is
// c4's day from SetUp.
TEST_F(HistoryTest, BranchesAndTags) {
  auto b = branches(*repo_);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0].name, "feature");
  EXPECT_EQ((*b)[0].tip, c_[4]);
  EXPECT_DOUBLE_EQ((*b)[0].mtime, 2460004.0);
  EXPECT_EQ((*b)[1].name, "trunk");
  EXPECT_EQ((*b)[1].tip, c_[3]);

  struct Case {
    const char* tag;
    int checkin;
    bool ok;
  };
  // Cases run in order on one repository, so each sees the tags made before it: the repeated v1 on
  // c0 changes nothing, and v1 on c1 then fails. Empty names, names with a space or a newline, and
  // names of existing branches are refused. Every refusal is InvalidArtifact.
  const Case cases[] = {
      {"v1", 0, true},          {"v1", 0, true},  // again on the same check-in: nothing changes
      {"v1", 1, false},                           // names one check-in for good
      {"zeta", 4, true},        {"", 0, false},      {"two words", 0, false},
      {"line\nfeed", 0, false}, {"trunk", 0, false},  // a branch name
      {"feature", 2, false},
  };
  for (const auto& c : cases) {
    auto r = add_tag(*repo_, c.tag, c_[c.checkin]);
    EXPECT_EQ(r.has_value(), c.ok) << c.tag << (r ? "" : ": " + r.error().message());
    if (!r) {
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArtifact);
    }
  }
  // A tag can only name a check-in, not a file.
  EXPECT_FALSE(add_tag(*repo_, "x", sha3_256_hex("bee\n")));

  auto t = tags(*repo_);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ((*t)[0].name, "v1");
  EXPECT_EQ((*t)[0].checkin, c_[0]);
  // The tag's time is not rewritten by SetUp, so only a lower bound is checked.
  EXPECT_GT((*t)[0].mtime, 2460000.0);
  EXPECT_EQ((*t)[1].name, "zeta");
  EXPECT_EQ((*t)[1].checkin, c_[4]);
  // A user tag is not a branch, and branches did not change.
  auto b2 = branches(*repo_);
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->size(), 2u);
  // Read straight from the tables: the tag is stored as sym-v1 with tagtype 1.
  EXPECT_EQ(query_one(path_, "SELECT tagtype FROM tagxref JOIN tag USING (tagid) WHERE tagname = 'sym-v1'"),
            "1");
}

// Events come newest first, one for each check-in whose content of the path differs from its
// parent's. c3 keeps c1's b.txt and so gives no event, while c4 brings b.txt back after c2 removed
// it and counts as Added. A cursor on a check-in that never touched the path still places the page
// by time: after c3, b.txt continues with c2 and c0. Unlike the log test, cursors here are full
// hashes.
TEST_F(HistoryTest, FileHistory) {
  struct Expected {
    int checkin;
    Change change;
    std::string content;  // empty for a removal
  };
  struct Case {
    const char* path;
    std::size_t limit;
    int after;
    std::vector<Expected> events;
    int next;
  };
  const Case cases[] = {
      {"a.txt",
       50,
       kNone,
       {{3, Change::Changed, "one\ntwo\nthree\n"},
        {1, Change::Changed, "one\ntwo\n"},
        {0, Change::Added, "one\n"}},
       kNone},
      {"b.txt",
       50,
       kNone,
       {{4, Change::Added, "bee2\n"}, {2, Change::Removed, ""}, {0, Change::Added, "bee\n"}},
       kNone},
      {"b.txt", 2, kNone, {{4, Change::Added, "bee2\n"}, {2, Change::Removed, ""}}, 2},
      {"b.txt", 2, 2, {{0, Change::Added, "bee\n"}}, kNone},
      // after a check-in that did not touch it
      {"b.txt", 2, 3, {{2, Change::Removed, ""}, {0, Change::Added, "bee\n"}}, kNone},
      {"c.bin", 50, kNone, {{2, Change::Added, std::string("\0\x01\x02", 3)}}, kNone},
      {"missing", 50, kNone, {}, kNone},
  };
  // Without a cache, then twice with one: filling it and answering from it
  // give the same pages.
  FileHistoryCache cache;
  // Three passes over the same cases: without a cache, one that fills the cache, and one answered
  // from it.
  for (FileHistoryCache* with : {static_cast<FileHistoryCache*>(nullptr), &cache, &cache})
    for (const auto& c : cases) {
      SCOPED_TRACE(with == nullptr ? "uncached" : "cached");
      LogQuery q;
      q.limit = c.limit;
      if (c.after != kNone) q.after = c_[c.after];
      auto page = file_history(*repo_, c.path, q, with);
      ASSERT_TRUE(page) << c.path << ": " << page.error().message();
      ASSERT_EQ(page->events.size(), c.events.size()) << c.path;
      for (std::size_t i = 0; i < c.events.size(); ++i) {
        const auto& got = page->events[i];
        const auto& want = c.events[i];
        EXPECT_EQ(got.checkin.hash, c_[want.checkin]) << c.path << " #" << i;
        EXPECT_EQ(got.change, want.change) << c.path << " #" << i;
        // A removal has no file hash.
        EXPECT_EQ(got.file_hash, want.content.empty() ? "" : sha3_256_hex(want.content))
            << c.path << " #" << i;
      }
      EXPECT_EQ(page->next, c.next == kNone ? std::nullopt : std::optional<std::string>(c_[c.next]))
          << c.path;
    }
}

// A cache filled before a check-in was added, by this handle or another,
// answers with it.
TEST_F(HistoryTest, FileHistoryCacheSeesNewCheckins) {
  // One cache serves every call below. Both paths are read first, three events each, so the cache
  // is already filled before the new check-in.
  FileHistoryCache cache;
  auto changes = [&](const Repository& repo, const char* path) {
    std::vector<std::pair<std::string, Change>> out;
    auto page = file_history(repo, path, LogQuery{}, &cache);
    EXPECT_TRUE(page) << page.error().message();
    if (page) {
      for (const auto& e : page->events) out.emplace_back(e.checkin.hash, e.change);
    }
    return out;
  };
  ASSERT_EQ(changes(*repo_, "a.txt").size(), 3u);
  ASSERT_EQ(changes(*repo_, "b.txt").size(), 3u);
  // c5 follows c3 but has only a.txt, so b.txt is removed on trunk.
  commit({{"a.txt", "four\n"}}, 3, std::nullopt, "fourth");  // b.txt removed on trunk
  // Day 2460010 makes c5 the newest check-in.
  exec_sql(path_, "BEGIN;" + set_day_sql(5, 2460010.0) + "COMMIT;");
  auto other = Repository::open_readonly(path_);
  ASSERT_TRUE(other) << other.error().message();
  // The handle that wrote c5 and a read-only handle opened afterwards share the old cache. Each
  // must see four events per path, with c5 first.
  for (const Repository* repo : {&*repo_, &*other}) {
    const auto a = changes(*repo, "a.txt");
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a[0], std::pair(c_[5], Change::Changed));
    const auto b = changes(*repo, "b.txt");
    ASSERT_EQ(b.size(), 4u);
    EXPECT_EQ(b[0], std::pair(c_[5], Change::Removed));
  }
}

// From c1 to c4, a.txt is equal, b.txt changes from bee to bee2, and c.bin is added. Files come by
// name, so b.txt is first. Sizes are bytes: 4 for bee plus newline, 5 for bee2 plus newline.
TEST_F(HistoryTest, DiffCheckins) {
  auto d = diff_checkins(*repo_, c_[1], c_[4]);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->from, c_[1]);
  EXPECT_EQ(d->to, c_[4]);
  EXPECT_FALSE(d->truncated);
  ASSERT_EQ(d->files.size(), 2u);  // a.txt is the same on both sides
  const FileDiff& b = d->files[0];
  EXPECT_EQ(b.name, "b.txt");
  EXPECT_EQ(b.change, Change::Changed);
  EXPECT_EQ(b.old_hash, sha3_256_hex("bee\n"));
  EXPECT_EQ(b.new_hash, sha3_256_hex("bee2\n"));
  EXPECT_EQ(b.old_size, 4u);
  EXPECT_EQ(b.new_size, 5u);
  EXPECT_FALSE(b.binary);
  EXPECT_EQ(diff::format_unified(b.text, "a/b.txt", "b/b.txt"),
            "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-bee\n+bee2\n");
  EXPECT_EQ(b.text.added, 1u);
  EXPECT_EQ(b.text.removed, 1u);
  const FileDiff& bin = d->files[1];
  EXPECT_EQ(bin.name, "c.bin");
  EXPECT_EQ(bin.change, Change::Added);
  EXPECT_TRUE(bin.old_hash.empty());
  EXPECT_TRUE(bin.binary);
  EXPECT_TRUE(bin.text.hunks.empty());

  // Going back from c3 to c0 turns a.txt's three lines into one; b.txt is the same on both sides
  // and is left out.
  auto back = diff_checkins(*repo_, c_[3], c_[0]);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->files.size(), 1u);
  EXPECT_EQ(diff::format_unified(back->files[0].text, "x", "y"),
            "--- x\n+++ y\n@@ -1,3 +1 @@\n one\n-two\n-three\n");

  // With one file allowed, the second is dropped and the result is marked truncated.
  DiffQuery capped;
  capped.max_files = 1;
  auto trunc = diff_checkins(*repo_, c_[1], c_[4], capped);
  ASSERT_TRUE(trunc);
  EXPECT_TRUE(trunc->truncated);
  EXPECT_EQ(trunc->files.size(), 1u);

  // b.txt's new side holds 5 bytes, over the 4 allowed, so it gets no content. c.bin's 3 bytes
  // still fit.
  DiffQuery small;
  small.max_file_bytes = 4;
  auto big = diff_checkins(*repo_, c_[1], c_[4], small);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->files[0].too_large);  // 5 bytes on the new side
  EXPECT_FALSE(big->files[0].new_content);
  EXPECT_FALSE(big->files[1].too_large);

  // b.txt's sides add up to 4 + 5 = 9 bytes, which uses the whole budget, so c.bin is marked too
  // large.
  DiffQuery total;
  total.max_total_bytes = 9;  // b.txt takes all of it
  auto over = diff_checkins(*repo_, c_[1], c_[4], total);
  ASSERT_TRUE(over);
  EXPECT_FALSE(over->files[0].too_large);
  EXPECT_TRUE(over->files[1].too_large);

  auto same = diff_checkins(*repo_, c_[2], c_[2]);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->files.empty());
  // A branch name is not accepted where a check-in hash is expected.
  EXPECT_FALSE(diff_checkins(*repo_, c_[1], "feature"));
}

// A null side means the file is absent on that side, which makes the change Added or Removed.
// Content holding a NUL byte or bytes that are not UTF-8 is binary, and gets no line counts. A
// side over max_file_bytes, 64 by default, is too large: 100 bytes against 64 here. Hashes and the
// new size are reported in every case.
TEST(DiffContentsTest, Cases) {
  auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  struct Case {
    const char* name;
    std::shared_ptr<const std::string> old_content, new_content;
    Change change;
    bool binary, too_large;
    std::size_t added, removed;
    std::uint64_t max_file_bytes = 64;
  };
  // Large enough to be hashed on other threads while the diff runs.
  std::string big;
  // Appends numbered lines until the text reaches at least 200 KiB.
  for (int i = 0; big.size() < (200u << 10); ++i) big += "line " + std::to_string(i) + "\n";
  std::string big_changed = big;
  big_changed.replace(big.size() / 2, 4, "LINE");
  // When the old side is absent, every line of big counts as added.
  const auto big_lines = static_cast<std::size_t>(std::count(big.begin(), big.end(), '\n'));
  const Case cases[] = {
      {"added", nullptr, text("x\ny\n"), Change::Added, false, false, 2, 0},
      {"removed", text("x\n"), nullptr, Change::Removed, false, false, 0, 1},
      {"changed", text("a\nb\nc\n"), text("a\nB\nc\n"), Change::Changed, false, false, 1, 1},
      {"nul byte", text(std::string("a\0b", 3)), text("a\n"), Change::Changed, true, false, 0, 0},
      {"not utf-8", text("a\n"), text("\xff\xfe\n"), Change::Changed, true, false, 0, 0},
      {"too large", text(std::string(100, 'x')), text("y"), Change::Changed, false, true, 0, 0},
      {"large", text(big), text(big_changed), Change::Changed, false, false, 1, 1, 1u << 20},
      {"large, added", nullptr, text(big), Change::Added, false, false, big_lines, 0, 1u << 20},
      {"large, too large", text(big), text(big_changed), Change::Changed, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    DiffQuery q;
    q.max_file_bytes = c.max_file_bytes;
    FileDiff fd = diff_contents("f", c.old_content, c.new_content, q);
    EXPECT_EQ(fd.change, c.change) << c.name;
    EXPECT_EQ(fd.binary, c.binary) << c.name;
    EXPECT_EQ(fd.too_large, c.too_large) << c.name;
    EXPECT_EQ(fd.text.added, c.added) << c.name;
    EXPECT_EQ(fd.text.removed, c.removed) << c.name;
    EXPECT_EQ(fd.old_hash, c.old_content ? sha3_256_hex(*c.old_content) : "") << c.name;
    EXPECT_EQ(fd.new_hash, c.new_content ? sha3_256_hex(*c.new_content) : "") << c.name;
    EXPECT_EQ(fd.new_size, c.new_content ? c.new_content->size() : 0u) << c.name;
  }
}

// Damage of every kind verify looks for, one at a time, each on a fresh copy.
TEST_F(HistoryTest, VerifyReportsDamage) {
  // The fixture as built has to verify with no problems before any damage is added.
  auto sound = verify(*repo_);
  ASSERT_TRUE(sound) << sound.error().message();
  EXPECT_TRUE(sound->empty()) << sound->front().artifact << ": " << sound->front().what;
  repo_.reset();  // the last connection folds the log into the file, which is copied below

  const std::string a2 = sha3_256_hex("one\ntwo\n");
  struct Case {
    const char* name;
    std::string sql;
    std::string artifact;  // named in a problem
  };
  const std::string flip_blob =
      "UPDATE blob SET content = substr(content, 1, 10) || "
      "CAST(char(unicode(CAST(substr(content, 11, 1) AS TEXT)) # 1) AS BLOB) || substr(content, 12) "
      "WHERE uuid = '";
  // c2 with a wrong R card and a right Z card, stored under its own name. It
  // follows c1 (same a.txt) in rid order, so its digest starts from c1's.
  const std::string c2_text =
      testing::inflate_stored(query_one(path_, "SELECT content FROM blob WHERE uuid = '" + c_[2] + "'"));
  auto forged = artifact::parse_checkin_manifest(c2_text);
  ASSERT_TRUE(forged);
  // Changing only the R card and rebuilding yields a manifest whose Z card matches its own text.
  // Since it is stored under its own hash, only the R check can catch it.
  forged->content_md5 = md5_hex("not the files");
  const std::string forged_text = artifact::build_checkin_manifest(*forged);
  const std::string forged_hash = sha3_256_hex(forged_text);
  const std::string forged_stored = to_hex(artifact::compress(forged_text).value());
  // c2 again, whole but for its Z card.
  const std::string unsigned_text =
      std::string(artifact::signed_text(c2_text)) + "Z " + md5_hex("not the manifest") + "\n";
  const std::string unsigned_hash = sha3_256_hex(unsigned_text);
  const std::string unsigned_stored = to_hex(artifact::compress(unsigned_text).value());
  // Each case names the artifact the problem should be reported against. A missing or relinked
  // file is reported against c1, the check-in that lists it; a link to a parent that does not
  // exist is reported against the child c0.
  const Case cases[] = {
      {"Z card off",
       "UPDATE blob SET uuid = '" + unsigned_hash + "', size = " + std::to_string(unsigned_text.size()) +
           ", content = x'" + unsigned_stored + "' WHERE uuid = '" + c_[2] + "'",
       unsigned_hash},
      {"R card off, Z card right",
       "UPDATE blob SET uuid = '" + forged_hash + "', size = " + std::to_string(forged_text.size()) +
           ", content = x'" + forged_stored + "' WHERE uuid = '" + c_[2] + "'",
       forged_hash},
      {"file length row", "UPDATE blob SET size = size + 1 WHERE uuid = '" + a2 + "'", a2},
      {"manifest content swapped for another valid blob",
       "UPDATE blob SET content = (SELECT content FROM blob WHERE uuid = '" + a2 + "') WHERE uuid = '" +
           c_[3] + "'",
       c_[3]},
      {"file blob gone", "DELETE FROM blob WHERE uuid = '" + a2 + "'", c_[1]},
      {"file link points elsewhere",
       "UPDATE mlink SET fid = (SELECT rid FROM blob WHERE uuid = '" + sha3_256_hex("bee\n") +
           "') WHERE mid = " + rid(1) + " AND fnid = (SELECT fnid FROM filename WHERE name = 'a.txt')",
       c_[1]},
      {"parent link to nothing",
       "INSERT INTO plink(pid, cid, isprim, mtime) VALUES (9999, " + rid(0) + ", 0, 0)", c_[0]},
      {"no content", "UPDATE blob SET content = NULL WHERE uuid = '" + a2 + "'", a2},
  };
  // Each case damages its own copy, so problems never pile up from one case to the next.
  for (const auto& c : cases) {
    TempDir copy_dir;
    const auto copy = copy_dir / "db.caldrex";
    std::filesystem::copy_file(path_, copy);
    exec_sql(copy, c.sql);
    auto repo = Repository::open(copy);
    ASSERT_TRUE(repo) << c.name;
    auto problems = verify(*repo);
    ASSERT_TRUE(problems) << c.name << ": " << problems.error().message();
    bool named = false;
    for (const auto& p : *problems) named = named || p.artifact == c.artifact;
    EXPECT_TRUE(named) << c.name << ": " << problems->size() << " problems, none naming " << c.artifact;
  }
}

// One flipped byte anywhere in a stored blob is found and named.
TEST_F(HistoryTest, VerifyFindsEveryFlippedByte) {
  // Drops the fixture's handle, as in VerifyReportsDamage, so the copied file is whole.
  repo_.reset();
  const auto blobs = query(path_, "SELECT uuid, length(content) FROM blob WHERE length(content) > 0");
  for (const auto& row : blobs) {
    const std::string& uuid = row[0];
    const int length = std::stoi(row[1]);
    // Checks about seven positions spread over each blob. For example, a 30-byte blob has a step
    // of 30 / 7 = 4 and is tried at 0, 4, …, 28.
    for (int pos = 0; pos < length; pos += std::max(1, length / 7)) {
      TempDir copy_dir;
      const auto copy = copy_dir / "db.caldrex";
      std::filesystem::copy_file(path_, copy);
      // XOR one byte by rewriting the blob from its hex form.
      std::string hex = query_one(copy, "SELECT hex(content) FROM blob WHERE uuid = '" + uuid + "'");
      // SQLite's hex() gives two upper-case digits per byte, so pos * 2 + 1 is the low digit of
      // byte pos. XOR with 1 flips that byte's lowest bit.
      const int nibble = std::stoi(hex.substr(pos * 2 + 1, 1), nullptr, 16) ^ 1;
      hex[pos * 2 + 1] = "0123456789ABCDEF"[nibble];
      exec_sql(copy, "UPDATE blob SET content = x'" + hex + "' WHERE uuid = '" + uuid + "'");
      auto repo = Repository::open(copy);
      ASSERT_TRUE(repo);
      auto problems = verify(*repo);
      ASSERT_TRUE(problems) << problems.error().message();
      bool named = false;
      for (const auto& p : *problems) named = named || p.artifact == uuid;
      EXPECT_TRUE(named) << uuid << " byte " << pos;
    }
  }
}

// Reading with the hash checked beside the caller's work gives what
// read_artifact gives, content and errors alike, for contents below and
// above the size that gets a thread of its own.
TEST_F(HistoryTest, ReadCheckedBesideAgreesWithReadArtifact) {
  const std::string small = "small\n";
  // 600 KiB, above the size that gets a thread of its own, while small stays below it.
  const std::string large(600u << 10, 'x');
  commit({{"small.txt", small}, {"large.txt", large}}, 4, std::nullopt, "sizes");
  // Same length, other bytes: inflates fine, hashes to another name.
  auto swap = [&](const std::string& content) {
    std::string other = content;
    other[0] = 'Q';
    auto stored = artifact::compress(other);
    ASSERT_TRUE(stored);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : *stored) hex += {kHex[c >> 4], kHex[c & 15]};
    exec_sql(path_, "UPDATE blob SET content = x'" + hex + "' WHERE uuid = '" + sha3_256_hex(content) + "'");
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string hash;
    std::uint64_t max_size;
  };
  // Cases run in order and the damage stays, so the swapped cases come after the intact reads of
  // the same contents. The too large case allows only 1000 bytes.
  const Case cases[] = {
      {"small", [] {}, sha3_256_hex(small), 1u << 20},
      {"large", [] {}, sha3_256_hex(large), 1u << 20},
      {"too large", [] {}, sha3_256_hex(large), 1000},
      {"unknown", [] {}, std::string(64, 'e'), 1u << 20},
      {"small swapped", [&] { swap(small); }, sha3_256_hex(small), 1u << 20},
      {"large swapped", [&] { swap(large); }, sha3_256_hex(large), 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    auto want = repo_->read_artifact(c.hash, c.max_size);
    std::string seen;
    bool used = false;
    auto got = read_artifact_checked_beside(*repo_, c.hash, c.max_size, [&](std::string_view content) {
      used = true;
      seen = content;
    });
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(seen, *want);
    } else {
      EXPECT_EQ(got.error().kind(), want.error().kind());
      EXPECT_EQ(got.error().message(), want.error().message());
      // The callback only runs when the content was inflated and handed over before the hash
      // disagreed. Errors such as too large or not found come before any content exists.
      EXPECT_EQ(used, want.error().kind() == ErrorKind::HashMismatch);
    }
  }
}

// What a check passed is remembered by the stored bytes, not by the name:
// damage written after the first read is still caught, and only large
// contents are kept at all.
TEST_F(HistoryTest, CheckedContentsTrustOnlyTheSameStoredBytes) {
  // After a read, CheckedContents keeps a pair of the artifact's name and its stored bytes'
  // digest, which is what holds() checks.
  const std::string small = "small\n";
  const std::string large(600u << 10, 'y');
  commit({{"small.txt", small}, {"large.txt", large}}, 4, std::nullopt, "sizes");
  const std::string big = sha3_256_hex(large);
  auto stored_of = [&](const std::string& hash) {
    // The result's stored_sha256 is the digest of the stored bytes, the second half of the pair
    // held by CheckedContents.
    auto read = repo_->read_artifact_unchecked(hash, 1u << 20, true);
    EXPECT_TRUE(read);
    return read ? read->stored_sha256 : std::string();
  };
  CheckedContents checked;
  auto read = [&](const std::string& hash) {
    std::string seen;
    auto got = read_artifact_checked_beside(
        *repo_, hash, 1u << 20, [&](std::string_view content) { seen = content; }, &checked);
    return got ? std::optional<std::string>(seen) : std::nullopt;
  };
  EXPECT_EQ(read(sha3_256_hex(small)), small);
  // The small content passed its check, but nothing was kept for it.
  EXPECT_FALSE(checked.holds(sha3_256_hex(small), stored_of(sha3_256_hex(small))));
  const std::string first = stored_of(big);
  EXPECT_EQ(read(big), large);
  EXPECT_TRUE(checked.holds(big, first));
  // A second read of the same stored bytes still returns the content.
  EXPECT_EQ(read(big), large);

  // Other stored bytes under the same name: inflates fine, hashes to another name.
  std::string other = large;
  other[0] = 'Q';
  exec_sql(path_, "UPDATE blob SET content = x'" + to_hex(artifact::compress(other).value()) +
                      "' WHERE uuid = '" + big + "'");
  // New stored bytes give a new digest, so the pair that was kept no longer matches.
  EXPECT_NE(stored_of(big), first);
  EXPECT_EQ(read(big), std::nullopt);
  EXPECT_FALSE(checked.holds(big, stored_of(big)));
  // The same content stored again (another compressor's bytes would do too).
  exec_sql(path_, "UPDATE blob SET content = x'" + to_hex(artifact::compress(large).value()) +
                      "' WHERE uuid = '" + big + "'");
  // Freshly compressed bytes of the right content read correctly again, whether or not they match
  // the first stored bytes.
  EXPECT_EQ(read(big), large);
}

// artifact_size takes a 10-character prefix and reports 14 bytes. The limit is inclusive: 14 fits,
// and 13 fails with the message shown.
TEST_F(HistoryTest, BoundedReading) {
  const std::string a3 = sha3_256_hex("one\ntwo\nthree\n");
  auto size = repo_->artifact_size(a3.substr(0, 10));
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 14u);
  auto fits = repo_->read_artifact(a3, 14);
  ASSERT_TRUE(fits);
  EXPECT_EQ(*fits, "one\ntwo\nthree\n");
  auto over = repo_->read_artifact(a3, 13);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(over.error().message(),
            "Content too large: artifact " + a3 + " holds 14 bytes, more than the 13 allowed");
  // Refused on the row's size alone, even when the content is damaged.
  exec_sql(path_, "UPDATE blob SET content = x'00' WHERE uuid = '" + a3 + "'");
  // The size check comes before inflating, so a limit of 13 is still TooLarge. With no limit the
  // damaged content is inflated and fails with Decompression.
  EXPECT_EQ(repo_->read_artifact(a3, 13).error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(repo_->read_artifact(a3).error().kind(), ErrorKind::Decompression);
}

}  // namespace
}  // namespace vorn::core::repo
