/*
 * Checks CommitBuilder against a real repository file. Each test commits through the builder and
 * then reads the database back with the raw SQL helpers from test_support (query, query_one,
 * inflate_stored). It compares the manifest text and the rows in blob, event, tag, tagxref, plink,
 * leaf, filename and mlink with what the inputs imply. The CommitTest fixture owns a temporary
 * directory and an optional Repository, which it reopens with other PoolSettings when a test needs
 * a short timeout or a single connection. Later groups cover the read side, the state left after a
 * child process is killed mid-commit, concurrent writers in threads and forked processes, and the
 * sweeping of abandoned temporaries beside a repository file.
 */
#include "vorn/core/repo/builders/commit.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"

namespace vorn::core::repo {
namespace {

using testing::inflate_stored;
using testing::query;
using testing::query_one;
using testing::Row;
using testing::TempDir;

// Gives every test a fresh repository at path_ inside its own TempDir; repo_ is optional so that
// open() can drop the current handle before opening the file again.
class CommitTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Resets repo_ first, so the old Repository is gone before the new one opens with other
  // settings. The first call runs init because the file does not exist yet; later calls reopen the
  // same file. An ASSERT failing here returns only from open, which leaves repo_ empty.
  void open(const PoolSettings& settings = {}) {
    repo_.reset();
    auto repo = std::filesystem::exists(path_) ? Repository::open(path_, settings)
                                               : Repository::init(path_, settings);
    ASSERT_TRUE(repo) << repo.error().message();
    repo_.emplace(std::move(*repo));
  }
  // Sets the two fields that every commit requires (FailuresWriteNothing shows that missing either
  // one is an error), so tests only add what they check.
  CommitBuilder builder() const { return CommitBuilder(*repo_).message("m").author("a"); }
  // Reads the stored form of a blob by its full hash and inflates it; the hash is spliced into the
  // SQL text, so it must be the plain hex string the tests pass.
  std::string manifest_of(const std::string& hash) const {
    return inflate_stored(query_one(path_, "SELECT content FROM blob WHERE uuid = '" + hash + "'"));
  }
  // Returns the row id as text, ready to splice into later WHERE clauses on mlink, plink, leaf and
  // tagxref.
  std::string rid_of(const std::string& hash) const {
    return query_one(path_, "SELECT rid FROM blob WHERE uuid = '" + hash + "'");
  }
  // Every row the commit code writes, as text, to compare before and after.
  std::vector<Row> all_rows() const {
    std::vector<Row> rows;
    // Each row carries its table name as its first column, so rows with equal values from
    // different tables still compare unequal.
    for (const char* table : {"blob", "event", "tag", "tagxref", "plink", "leaf", "filename", "mlink"}) {
      for (auto& r : query(path_, std::string("SELECT '") + table + "', * FROM " + table)) rows.push_back(r);
    }
    return rows;
  }

  // dir_ is declared before path_, so it is built first and path_ can be formed from it.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "db.caldrex";
  std::optional<Repository> repo_;
};

// A root check-in of two files: the manifest is checked byte for byte, then every row the commit
// wrote.
TEST_F(CommitTest, FirstCheckinManifestAndRows) {
  const std::string readme = "read me\n";
  const std::string a = "alpha content";
  auto hash = CommitBuilder(*repo_)
                  .message("fix typo")
                  .author("user1")
                  .file("src/a.txt", a)
                  .file("README", readme)
                  .commit();
  ASSERT_TRUE(hash) << hash.error().message();

  const std::string manifest = manifest_of(*hash);
  // The check-in hash is the SHA3-256 of the manifest text itself.
  EXPECT_EQ(*hash, sha3_256_hex(manifest));
  // The D card depends on the clock, so its 23 characters after "\nD " are cut out of the stored
  // manifest and spliced into the expected text.
  const std::string date = manifest.substr(manifest.find("\nD ") + 3, 23);
  // Cards come in the order C, D, F, R, T, U. F cards are sorted by name, so README precedes
  // src/a.txt, and a space in the comment is written as \s. The R card is the MD5 of the file
  // contents joined in that same order: readme, then a.
  const std::string body =
      "C fix\\stypo\n"
      "D " +
      date +
      "\n"
      "F README " +
      sha3_256_hex(readme) +
      "\n"
      "F src/a.txt " +
      sha3_256_hex(a) +
      "\n"
      "R " +
      md5_hex(readme + a) +
      "\n"
      "T *branch * trunk\n"
      "T *sym-trunk *\n"
      "U user1\n";
  // The Z card is the MD5 of everything before it, including the newline that ends the U card.
  EXPECT_EQ(manifest, body + "Z " + md5_hex(body) + "\n");

  // Blobs in sorted order, then the manifest; every stored form inflates back.
  auto blobs = query(path_, "SELECT rid, uuid, size, content FROM blob ORDER BY rid");
  // Three rows: the two file blobs, whose rids follow F-card order, and the manifest last.
  ASSERT_EQ(blobs.size(), 3u);
  EXPECT_EQ(blobs[0][1], sha3_256_hex(readme));
  EXPECT_EQ(blobs[0][2], std::to_string(readme.size()));
  EXPECT_EQ(inflate_stored(blobs[0][3]), readme);
  EXPECT_EQ(blobs[1][1], sha3_256_hex(a));
  EXPECT_EQ(inflate_stored(blobs[1][3]), a);
  EXPECT_EQ(blobs[2][1], *hash);
  EXPECT_EQ(blobs[2][2], std::to_string(manifest.size()));

  const std::string mrid = blobs[2][0];
  // The event row keeps the comment unescaped, unlike the C card.
  EXPECT_EQ(query(path_, "SELECT type, objid, user, comment FROM event"),
            (std::vector<Row>{{"ci", mrid, "user1", "fix typo"}}));
  // mtime is the Julian day of the D card's whole second.
  const double mtime = std::stod(query_one(path_, "SELECT mtime FROM event"));
  // date.substr(0, 19) keeps YYYY-MM-DDTHH:MM:SS and drops the milliseconds; SQLite's julianday
  // computes the expected day number, and the tolerance only covers floating rounding.
  const double expected = std::stod(query_one(path_, "SELECT julianday('" + date.substr(0, 19) + "')"));
  EXPECT_NEAR(mtime, expected, 1e-9);
  // The storage class must be real: an integer or text mtime would fail here even when equal in
  // value.
  EXPECT_EQ(query_one(path_, "SELECT typeof(mtime) FROM event"), "real");

  // A root check-in is the only leaf and has no parent link.
  EXPECT_EQ(query(path_, "SELECT rid FROM leaf"), (std::vector<Row>{{mrid}}));
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM plink"), "0");
  // The two tags get ids 1 and 2 in the order of the T cards: branch, then sym-trunk.
  EXPECT_EQ(query(path_, "SELECT tagid, tagname FROM tag ORDER BY tagid"),
            (std::vector<Row>{{"1", "branch"}, {"2", "sym-trunk"}}));
  // Both rows have tagtype 2. Only branch carries a value (trunk). srcid and origid both name the
  // manifest's own rid, and the last column, 1 meaning true, checks that the tag's mtime equals
  // the event's.
  EXPECT_EQ(query(path_,
                  "SELECT tagid, tagtype, rid, value, srcid, origid, mtime = (SELECT mtime FROM event) "
                  "FROM tagxref ORDER BY tagid"),
            (std::vector<Row>{{"1", "2", mrid, "trunk", mrid, mrid, "1"},
                              {"2", "2", mrid, "NULL", mrid, mrid, "1"}}));
  // filename ids follow sorted name order, and mlink rows are inserted in that same order, each
  // joining the manifest, a file blob and a name.
  EXPECT_EQ(query(path_, "SELECT fnid, name FROM filename ORDER BY fnid"),
            (std::vector<Row>{{"1", "README"}, {"2", "src/a.txt"}}));
  EXPECT_EQ(query(path_, "SELECT mid, fid, fnid FROM mlink ORDER BY rowid"),
            (std::vector<Row>{{mrid, blobs[0][0], "1"}, {mrid, blobs[1][0], "2"}}));
}

// Two commits of the same three files, added in different orders, must give identical F and R
// cards and identical links.
TEST_F(CommitTest, FileOrderDoesNotMatter) {
  auto h1 = builder().file("b", "2").file("a b", "1").file("a", "0").commit();
  auto h2 = builder().file("a", "0").file("b", "2").file("a b", "1").commit();
  ASSERT_TRUE(h1 && h2);
  // Takes the text from the newline before the first F card up to the newline before the first T
  // card: the F cards and the R card, without C, D, T, U or Z.
  auto cards = [&](const std::string& h) {
    std::string m = manifest_of(h);
    return m.substr(m.find("\nF "), m.find("\nT ") - m.find("\nF "));
  };
  EXPECT_EQ(cards(*h1), cards(*h2));
  // Byte order: "a" < "a b" < "b"; the space is escaped in the F card.
  EXPECT_EQ(cards(*h1), "\nF a " + sha3_256_hex("0") + "\nF a\\sb " + sha3_256_hex("1") + "\nF b " +
                            sha3_256_hex("2") + "\nR " + md5_hex("012"));
  // Equal fid and fnid lists mean the second commit points at the same blob and filename rows as
  // the first.
  EXPECT_EQ(query(path_, "SELECT fid, fnid FROM mlink WHERE mid = " + rid_of(*h1) + " ORDER BY rowid"),
            query(path_, "SELECT fid, fnid FROM mlink WHERE mid = " + rid_of(*h2) + " ORDER BY rowid"));
}

// Large enough that hashing and compression run on worker threads: rows and
// cards must still come out in sorted order, the way one thread writes them.
TEST_F(CommitTest, ParallelCommitKeepsSequentialOrder) {
  // Names are a permutation of f0..f299, because 37 and 300 share no factor, so (i*37)%300 hits
  // each value once. Each content is 4096+i bytes and ends with its name, so no two are equal.
  constexpr int kFiles = 300;
  std::vector<std::string> names, contents;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("f" + std::to_string((i * 37) % kFiles));
    contents.push_back(std::string(4096 + i, static_cast<char>('a' + i % 26)) + names.back());
  }
  CommitBuilder b = builder();
  for (int i = kFiles - 1; i >= 0; --i) {
    // Added from the highest index down and alternating file with file_view, so the builder never
    // sees names in sorted order and both ways of handing in content are mixed.
    b = i % 2 ? std::move(b).file(names[i], contents[i]) : std::move(b).file_view(names[i], contents[i]);
  }
  auto hash = std::move(b).commit();
  ASSERT_TRUE(hash) << hash.error().message();

  std::vector<int> sorted(kFiles);
  std::iota(sorted.begin(), sorted.end(), 0);
  // Orders indices by string comparison of names, not by number: f10 sorts before f2, and f1, f10,
  // f100 come before f11.
  std::sort(sorted.begin(), sorted.end(), [&](int x, int y) { return names[x] < names[y]; });
  std::string f_cards, all;
  std::vector<Row> blob_rows;
  for (int i : sorted) {
    f_cards += "F " + names[i] + " " + sha3_256_hex(contents[i]) + "\n";
    all += contents[i];
    blob_rows.push_back({sha3_256_hex(contents[i])});
  }
  const std::string m = manifest_of(*hash);
  // The F cards must be contiguous in sorted order and followed directly by the R card over the
  // contents joined in that same order.
  EXPECT_NE(m.find("\n" + f_cards + "R " + md5_hex(all) + "\n"), std::string::npos);
  blob_rows.push_back({*hash});
  // Blob rids also follow sorted name order, with the manifest last.
  EXPECT_EQ(query(path_, "SELECT uuid FROM blob ORDER BY rid"), blob_rows);
  // Joining names in mlink rowid order must give the same list as filename in fnid order, so names
  // were created and linked in one sequence.
  EXPECT_EQ(
      query_one(path_,
                "SELECT group_concat(name, ',') FROM (SELECT name FROM mlink JOIN filename USING(fnid) "
                "ORDER BY mlink.rowid)"),
      query_one(path_, "SELECT group_concat(name, ',') FROM (SELECT name FROM filename ORDER BY fnid)"));
}

// Edge cases of the manifest text: an empty message, author and tree; escaping; and two files with
// the same content.
TEST_F(CommitTest, EmptyTreeEscapesAndDuplicates) {
  auto empty = CommitBuilder(*repo_).message("").author("").commit();
  ASSERT_TRUE(empty) << empty.error().message();
  const std::string m = manifest_of(*empty);
  // An empty message still writes a C card, with nothing after its space.
  EXPECT_TRUE(m.starts_with("C \nD ")) << m;
  // With no files there are no F cards, and the R card is the MD5 of empty input.
  EXPECT_NE(m.find("\nR " + md5_hex("") + "\nT *branch * trunk\n"), std::string::npos) << m;

  auto escaped = CommitBuilder(*repo_)
                     .message("two words\nand a \\s")
                     .author("Jane Doe")
                     .file("x", "same")
                     .file("y", "same")
                     .commit();
  ASSERT_TRUE(escaped);
  const std::string e = manifest_of(*escaped);
  // A space becomes \s, a line feed becomes \n, and a backslash is doubled, so the message's
  // literal backslash-s reads back as backslash-s and not as a space.
  EXPECT_TRUE(e.starts_with("C two\\swords\\nand\\sa\\s\\\\s\n")) << e;
  // The U card is not escaped: Jane Doe keeps its space.
  EXPECT_NE(e.find("\nU Jane Doe\nZ "), std::string::npos);
  EXPECT_EQ(query_one(path_, "SELECT comment FROM event WHERE objid = " + rid_of(*escaped)),
            "two words\nand a \\s");
  // Identical content is one blob, linked twice.
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM blob WHERE uuid = '" + sha3_256_hex("same") + "'"), "1");
  // Distinct fids over all rows gives 1/2: two links to one blob.
  EXPECT_EQ(query_one(path_, "SELECT count(DISTINCT fid) || '/' || count(*) FROM mlink WHERE mid = " +
                                 rid_of(*escaped)),
            "1/2");
}

// Three children of one root differ only in the branch argument; each must link to the root and
// become a leaf.
TEST_F(CommitTest, BranchesAndParents) {
  auto root = builder().file("f", "1").commit();
  ASSERT_TRUE(root);
  const std::string root_rid = rid_of(*root);

  struct Case {
    const char* name;
    std::optional<std::string> branch;
    const char* t_cards;       // expected T lines, or "" for none
    std::vector<Row> tagxref;  // (tagname, tagtype, value) of the child
  } cases[] = {
      {"same branch as parent",
       "trunk",
       "T *branch * trunk\nT *sym-trunk *\n",
       {{"branch", "2", "trunk"}, {"sym-trunk", "2", "NULL"}}},
      {"no branch given", std::nullopt, "", {{"branch", "2", "trunk"}, {"sym-trunk", "2", "NULL"}}},
      {"new branch",
       "feature",
       "T *branch * feature\nT *sym-feature *\n",
       {{"branch", "2", "feature"}, {"sym-feature", "2", "NULL"}, {"sym-trunk", "0", "NULL"}}},
  };
  // In the no-branch case no T card is written, yet tagxref still puts the child on trunk. In the
  // new-branch case a third row for sym-trunk appears, with tagtype 0 and no value.
  for (const auto& c : cases) {
    // An unambiguous prefix of the parent is accepted and kept as given.
    auto b = builder().parent(root->substr(0, 10)).file("f", c.name);
    // branch is set only when the case gives one, so std::nullopt leaves the builder at its own
    // default.
    if (c.branch) b = std::move(b).branch(*c.branch);
    auto child = std::move(b).commit();
    ASSERT_TRUE(child) << c.name << ": " << child.error().message();
    const std::string m = manifest_of(*child);
    // The P card keeps the ten-character prefix exactly as passed, and comes directly before the R
    // card.
    EXPECT_NE(m.find("\nP " + root->substr(0, 10) + "\nR "), std::string::npos) << c.name;
    // r_end is the first byte after the R card's line; the text from there to the U card holds
    // only the T cards, and is empty when none is written.
    const auto r_end = m.find('\n', m.find("\nR ") + 1) + 1;
    EXPECT_EQ(m.substr(r_end, m.find("U a\n") - r_end), c.t_cards) << c.name;
    const std::string rid = rid_of(*child);
    EXPECT_EQ(query(path_, "SELECT tagname, tagtype, value FROM tagxref JOIN tag USING(tagid) WHERE rid = " +
                               rid + " ORDER BY tagname"),
              c.tagxref)
        << c.name;
    // Exactly one plink row from the root to this child.
    EXPECT_EQ(query_one(path_, "SELECT count(*) FROM plink WHERE pid = " + root_rid + " AND cid = " + rid),
              "1");
  }
  // The root is no leaf any more; its children are.
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM leaf WHERE rid = " + root_rid), "0");
  // Three children, each a leaf; the root's own leaf row is gone.
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM leaf"), "3");
}

TEST_F(CommitTest, FailuresWriteNothing) {
  // A first commit, so the snapshot has rows and any partial write by a failed commit would show
  // up as a difference.
  ASSERT_TRUE(builder().file("f", "1").commit());
  const auto before = all_rows();
  struct Case {
    const char* name;
    CommitBuilder builder;
    const char* error;
  } cases[] = {
      {"no message", CommitBuilder(*repo_).author("a"),
       "Invalid artifact format: commit message is required"},
      {"no author", CommitBuilder(*repo_).message("m"), "Invalid artifact format: commit author is required"},
      {"unknown parent", builder().file("new", "content").parent("0123abcd"), "Artifact not found: 0123abcd"},
      {"author with line feed", CommitBuilder(*repo_).message("m").author("a\nZ 0"),
       "Invalid artifact format: commit author must not contain a line feed"},
      {"branch with line feed", builder().branch("x\ny"),
       "Invalid artifact format: commit branch must not contain a line feed"},
  };
  // Each builder is moved out of the array into commit. The unknown-parent case also carries a new
  // file, and the author case puts "Z 0" after its line feed, text that would start a line of its
  // own in the manifest.
  for (auto& c : cases) {
    auto r = std::move(c.builder).commit();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // After every failure all eight tables must equal the snapshot taken before.
    EXPECT_EQ(all_rows(), before) << c.name;
  }
}

// Another connection holds a BEGIN IMMEDIATE transaction, which is SQLite's write lock; the commit
// must wait out busy_timeout and then fail with SQLITE_BUSY.
TEST_F(CommitTest, WriteLockHeldElsewhere) {
  PoolSettings quick;
  // 300 ms keeps the test short; the later check allows 50 ms of slack on the measured wait.
  quick.busy_timeout = std::chrono::milliseconds(300);
  open(quick);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto start = std::chrono::steady_clock::now();
  auto r = builder().file("f", "1").commit();
  const auto waited = std::chrono::steady_clock::now() - start;
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Database error: database is locked");
  // sqlite_code may be an extended result code; masking with 0xff leaves the primary code.
  EXPECT_EQ(r.error().sqlite_code() & 0xff, SQLITE_BUSY);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  // Nothing was written, not even the file blob.
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM blob"), "0");
  // And the repository works once the lock is gone.
  EXPECT_TRUE(builder().file("f", "1").commit());
}

// Files "p000".. with contents of their own: enough stored files, past the
// large one, to bring in the threads that read stored contents ahead.
std::vector<std::pair<std::string, std::string>> padding_files(int count) {
  // Names p000, p001 and so on are zero-padded to three digits, so they sort in numeric order for
  // counts up to 1000. Contents include i*7919, so every file differs.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < count; ++i) {
    char name[8];
    // snprintf writes at most sizeof name bytes into the eight-byte buffer.
    std::snprintf(name, sizeof name, "p%03d", i);
    files.emplace_back(name, "padding " + std::to_string(i * 7919) + "\n");
  }
  return files;
}

// Files named only by the hash of content already stored (stored_file) must give the same manifest
// cards and links as handing the same bytes over again.
TEST_F(CommitTest, StoredFilesCommitLikeHandedOverContent) {
  const std::string big(300000, 'q');  // enough to bring in the workers, and read by the digest itself
  // One round with no padding and one with 300 padding files; the second is large enough to bring
  // in the threads that read stored contents.
  for (const int padding : {0, 300}) {
    SCOPED_TRACE(padding);
    const auto pad = padding_files(padding);
    // bravo differs in each round, so the second commit always adds exactly one new file blob.
    const std::string bravo = "bravo " + std::to_string(padding);  // new in every round
    auto first_builder = builder().file("a", "alpha").file("big", big).file("c", "charlie");
    for (const auto& [name, content] : pad) first_builder = std::move(first_builder).file(name, content);
    auto first = std::move(first_builder).commit();
    ASSERT_TRUE(first) << first.error().message();
    // Counted before the second and third commits, which together add bravo's blob and two
    // manifests, and nothing for the stored files.
    const std::string blobs_before = query_one(path_, "SELECT count(*) FROM blob");

    // Stored and handed-over files mixed, out of name order.
    auto second_builder = builder()
                              .parent(*first)
                              .stored_file("c", sha3_256_hex("charlie"))
                              .file("b", bravo)
                              .stored_file("big", sha3_256_hex(big))
                              .stored_file("a", sha3_256_hex("alpha"));
    for (const auto& [name, content] : pad) {
      second_builder = std::move(second_builder).stored_file(name, sha3_256_hex(content));
    }
    auto second = std::move(second_builder).commit();
    ASSERT_TRUE(second) << second.error().message();
    // The same tree handed over whole: only the D and Z cards may differ.
    auto third_builder =
        builder().parent(*first).file("a", "alpha").file("b", bravo).file("big", big).file("c", "charlie");
    for (const auto& [name, content] : pad) third_builder = std::move(third_builder).file(name, content);
    auto third = std::move(third_builder).commit();
    ASSERT_TRUE(third);
    auto cards = [&](const std::string& hash) {
      std::string kept;
      std::istringstream in(manifest_of(hash));
      for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("D ") && !line.starts_with("Z ")) kept += line + "\n";
      }
      return kept;
    };
    // Same tree and same parent, so only the clock-dependent D card and the Z card over it may
    // differ.
    EXPECT_EQ(cards(*second), cards(*third));
    EXPECT_TRUE(repo_->read_checkin(*second)) << "R card must cover the stored files' content";
    // One new file and two manifests; the stored files' links name the old rows.
    EXPECT_EQ(std::stoi(query_one(path_, "SELECT count(*) FROM blob")), std::stoi(blobs_before) + 3);
    // The stored files' links name the same blob rows as the handed-over copies.
    EXPECT_EQ(query(path_, "SELECT fid, fnid FROM mlink WHERE mid = " + rid_of(*second) + " ORDER BY fnid"),
              query(path_, "SELECT fid, fnid FROM mlink WHERE mid = " + rid_of(*third) + " ORDER BY fnid"));
  }

  // A child's links found through its parent's: each names the same file
  // and content as its F card, whether the name or content was the
  // parent's, was stored earlier, or is new; new names get rows in name order.
  {
    // The parent has a, c and old. The child keeps a by hash, changes c, drops old, adds d, adds b
    // with a's content, and names e by hash, which is stored but is not in the parent.
    auto parent = builder().file("a", "alpha").file("c", "charlie").file("old", "o").commit();
    ASSERT_TRUE(parent);
    auto elder = builder().file("e", "echo").commit();  // "e" has a row, but not through the parent
    ASSERT_TRUE(elder);
    auto child = builder()
                     .parent(*parent)
                     .stored_file("a", sha3_256_hex("alpha"))
                     .file("c", "changed")
                     .file("d", "delta")
                     .file("b", "alpha")
                     .stored_file("e", sha3_256_hex("echo"))
                     .commit();
    ASSERT_TRUE(child) << child.error().message();
    // Collects (name, hash) pairs from the F cards in manifest order. A card reads "F name hash",
    // so the name runs from after "F " to the next space and the hash runs from after the last
    // space.
    std::vector<Row> cards;
    std::istringstream in(manifest_of(*child));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("F "))
        cards.push_back({line.substr(2, line.find(' ', 2) - 2), line.substr(line.rfind(' ') + 1)});
    }
    // mlink rows, in insertion order, must pair each name with the content hash on its card, in
    // card order.
    EXPECT_EQ(query(path_,
                    "SELECT f.name, b.uuid FROM mlink m JOIN filename f ON f.fnid = m.fnid"
                    " JOIN blob b ON b.rid = m.fid WHERE m.mid = " +
                        rid_of(*child) + " ORDER BY m.rowid"),
              cards);
    // b and d are both new names. b sorts first, so it gets the smaller fnid even though d was
    // handed to the builder first.
    EXPECT_EQ(query_one(path_,
                        "SELECT (SELECT fnid FROM filename WHERE name = 'b') <"
                        " (SELECT fnid FROM filename WHERE name = 'd')"),
              "1");
  }

  // New files beside stored ones, too few bytes for the workers: each new
  // content is prepared by the thread that first asks for it, so the digest
  // (which also reads the stored ones) and the rows' thread must not both be
  // asking at once. Both at once garbled a hash within a few rounds.
  for (int round = 0; round < 50; ++round) {
    // Each round commits a new parent, then a child with two stored files and sixty new ones.
    SCOPED_TRACE(round);
    auto parent = builder().file("s1", "one").file("s2", "two").file("s3", "three").commit();
    ASSERT_TRUE(parent);
    auto b = builder()
                 .parent(*parent)
                 .stored_file("s1", sha3_256_hex("one"))
                 .stored_file("s3", sha3_256_hex("three"));
    for (int i = 0; i < 60; ++i) {
      // Sixty files of about 3000 bytes; the suffix round*60+i makes every content distinct across
      // all rounds, so each round stores new blobs.
      b = std::move(b).file("n" + std::to_string(i), std::string(3000, 'n') + std::to_string(round * 60 + i));
    }
    auto child = std::move(b).commit();
    ASSERT_TRUE(child) << child.error().message();
    // read_checkin rejects a manifest whose R card disagrees with the file contents (see
    // ReadSideReportsDamage), so a garbled content shows here.
    ASSERT_TRUE(repo_->read_checkin(*child));
  }

  // With one connection for everything, the threads reading ahead and the
  // digest reading the large file itself take turns rather than wait for
  // each other until the checkout gives up.
  PoolSettings one;
  // One connection with a five-second checkout timeout: if the readers and the digest blocked each
  // other, the commit would fail with a checkout error instead of hanging.
  one.max_connections = 1;
  one.checkout_timeout = std::chrono::seconds(5);
  open(one);
  // open() replaced repo_, so this parent-less commit runs on the single-connection pool.
  auto b = builder().stored_file("big", sha3_256_hex(big));
  // More files than the readers may hold ahead, so they must wait for the digest.
  const auto pad = padding_files(300);
  // Names q1000..q1999 cycle over the 300 padding contents, all of which were committed in the
  // padded round above, so every hash has a row with content.
  for (int i = 0; i < 1000; ++i) {
    b = std::move(b).stored_file("q" + std::to_string(1000 + i), sha3_256_hex(pad[i % 300].second));
  }
  auto r = std::move(b).commit();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(repo_->read_checkin(*r));
}

// stored_file must name the full lower-case hash of a row with content. Every other case fails
// with ArtifactNotFound, names the hash in its message and writes nothing.
TEST_F(CommitTest, StoredFileMustHaveContent) {
  ASSERT_TRUE(builder().file("a", "alpha").commit());
  const std::string phantom = sha3_256_hex("never stored");
  // Inserts, on a pooled connection, a blob row with size -1 and NULL content: the row exists but
  // holds no content.
  ASSERT_EQ(
      sqlite3_exec(repo_->database().checkout()->handle(),
                   ("INSERT INTO blob(uuid, size, content) VALUES ('" + phantom + "', -1, NULL)").c_str(),
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  const auto before = all_rows();
  const std::string alpha = sha3_256_hex("alpha");
  const struct {
    const char* what;
    std::string hash;
  } cases[] = {
      {"unknown hash", sha3_256_hex("nothing")},
      {"prefix of a stored hash", alpha.substr(0, 20)},
      {"upper-case spelling",
       [&] {
         // Upper-cases every letter of the hex hash; the lookup must not treat the result as
         // alpha's hash.
         std::string h = alpha;
         std::transform(h.begin(), h.end(), h.begin(), ::toupper);
         return h;
       }()},
      {"row without content", phantom},
      {"empty hash", ""},
  };
  // With many stored files before it, the bad one is met by the threads reading ahead.
  const auto pad = padding_files(200);
  // Every case runs alone and after 200 stored files, so the bad hash is met either on the
  // committing thread or by the threads reading ahead.
  for (const int padding : {0, 200}) {
    for (const auto& c : cases) {
      auto b = builder().file("new", "n").stored_file("a", alpha);
      // Every padding file names alpha's hash, so they are all valid and only x is bad.
      for (int i = 0; i < padding; ++i) b = std::move(b).stored_file(pad[i].first, alpha);
      auto r = std::move(b).stored_file("x", c.hash).commit();
      ASSERT_FALSE(r) << c.what << " after " << padding;
      EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactNotFound) << c.what;
      // The message must contain the rejected hash.
      EXPECT_NE(r.error().message().find(c.hash), std::string::npos) << c.what << ": " << r.error().message();
      EXPECT_EQ(all_rows(), before) << c.what;
    }
  }

  // A parent's file whose content is gone since: reached through the
  // parent's links, it is refused all the same.
  auto parent = builder().file("kept", "k").file("gone", "g").commit();
  // Clears the content of g's row after the parent commit, leaving the row and the parent's link
  // to it in place.
  ASSERT_TRUE(parent);
  const std::string gone = sha3_256_hex("g");
  ASSERT_EQ(sqlite3_exec(repo_->database().checkout()->handle(),
                         ("UPDATE blob SET content = NULL WHERE uuid = '" + gone + "'").c_str(), nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  const auto rows = all_rows();
  // gone is named by a hash the parent links to, so the lookup through the parent's links is what
  // must refuse it.
  auto r =
      builder().parent(*parent).stored_file("kept", sha3_256_hex("k")).stored_file("gone", gone).commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ArtifactNotFound);
  EXPECT_EQ(all_rows(), rows);
}

// 40 files whose names are permuted by (i*7)%40, since 7 and 40 are coprime, with sizes 100 to 139
// bytes; committed once through file_at and once as in-memory content.
TEST_F(CommitTest, FilesReadFromDiskCommitLikeContent) {
  // Enough files for the workers to do the reading.
  const auto tree = dir_ / "tree";
  std::filesystem::create_directories(tree);
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 40; ++i) {
    files.emplace_back("f" + std::to_string((i * 7) % 40),
                       std::string(100 + i, static_cast<char>('a' + i % 26)));
    // Binary mode, so the file holds exactly the content bytes.
    std::ofstream(tree / files.back().first, std::ios::binary) << files.back().second;
  }
  auto from_disk = builder();
  auto in_memory = builder();
  for (const auto& [name, content] : files) {
    from_disk = std::move(from_disk).file_at(name, tree / name);
    in_memory = std::move(in_memory).file(name, content);
  }
  auto a = std::move(from_disk).commit();
  ASSERT_TRUE(a) << a.error().message();
  auto b = std::move(in_memory).commit();
  ASSERT_TRUE(b);
  const auto f_and_r = [&](const std::string& hash) {
    const std::string m = manifest_of(hash);
    return m.substr(m.find("\nF "), m.find("\nT ") - m.find("\nF "));
  };
  // The F and R cards from disk must equal those from memory, byte for byte.
  EXPECT_EQ(f_and_r(*a), f_and_r(*b));
  EXPECT_TRUE(repo_->read_checkin(*a));

  // A file that cannot be read fails the commit, which writes nothing.
  const auto before = all_rows();
  auto missing = builder();
  // Every file_at here points at a readable file except the last, gone, which has no file on disk;
  // the failure must be an Io error with no row written.
  for (const auto& [name, content] : files) missing = std::move(missing).file_at(name + "x", tree / name);
  auto r = std::move(missing).file_at("gone", tree / "gone").commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
  EXPECT_EQ(all_rows(), before);
}

TEST_F(CommitTest, LargeContentStoredAsCompressOutputs) {
  // Incompressible, so its stored form is large enough to be written in
  // pieces, and its hash runs beside its compression.
  std::mt19937_64 rng(7);
  // 9 << 20 is 9437184 bytes of pseudo-random data from a fixed seed, so every run stores the same
  // content.
  std::string big(9 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(rng());
  auto first = builder().file("big", big).file("small", "s").commit();
  ASSERT_TRUE(first) << first.error().message();
  const std::string hash = sha3_256_hex(big);
  auto conn = repo_->database().checkout();
  auto stmt = conn->prepare("SELECT content FROM blob WHERE uuid = ?1");
  ASSERT_TRUE(stmt->bind_text(1, hash).step().value());
  // The stored bytes must equal artifact::compress of the content exactly, so writing in pieces
  // leaves the stored form unchanged.
  EXPECT_TRUE(stmt->column_blob(0) == artifact::compress(big).value()) << "stored bytes differ";
  // Stored again by a later check-in: the existing row is kept.
  auto second = builder().parent(*first).file("copy", big).commit();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM blob WHERE uuid = '" + hash + "'"), "1");
  EXPECT_TRUE(repo_->read_checkin(*second));
}

TEST_F(CommitTest, LargeContentsStreamThroughASpillFile) {
  // Lowered so that a few megabytes stream in 1 MB chunks.
  constexpr std::size_t kChunk = 1 << 20;
  // Sets the threshold to 2 MiB and the chunk to 1 MiB. Restore's destructor sets 64 MiB and 16
  // MiB when the scope ends, even when an ASSERT returns early.
  detail::set_streaming(2 * kChunk, kChunk);
  struct Restore {
    ~Restore() { detail::set_streaming(std::size_t{64} << 20, std::size_t{16} << 20); }
  } restore;
  std::mt19937_64 rng(5);
  // Builds lines "row N" with N below 5000 from the seeded generator and cuts the result to the
  // exact size, so the text compresses and its length is byte-exact.
  const auto text = [&](std::size_t size) {
    std::string s;
    while (s.size() < size) s += "row " + std::to_string(rng() % 5000) + "\n";
    s.resize(size);
    return s;
  };
  const auto tree = dir_ / "tree";
  std::filesystem::create_directories(tree);
  // Read by the builder (mapped, pages dropped) and handed over in memory;
  // at the streaming threshold, on a chunk seam and a byte past one.
  struct Case {
    std::string name;
    std::string content;
    bool from_disk;
  };
  // 3 MiB+1 crosses chunk seams and ends one byte into a fourth chunk, 2 MiB is exactly at the
  // threshold, 2 MiB+1 goes in through file_view, and small is far below the threshold.
  std::vector<Case> cases = {{"a-mapped", text(3 * kChunk + 1), true},
                             {"b-mapped-threshold", text(2 * kChunk), true},
                             {"c-memory", text(2 * kChunk + 1), false},
                             {"d-small", "small", true}};
  auto b = builder();
  for (const Case& c : cases) {
    if (c.from_disk) {
      std::ofstream(tree / c.name, std::ios::binary) << c.content;
      b = std::move(b).file_at(c.name, tree / c.name);
    } else {
      b = std::move(b).file_view(c.name, c.content);
    }
  }
  auto hash = std::move(b).commit();
  ASSERT_TRUE(hash) << hash.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = sha3_256_hex(c.content);
    const std::string stored = query_one(path_, "SELECT content FROM blob WHERE uuid = '" + uuid + "'");
    // stated_size reads the size recorded in the stored form; it and the size column must both
    // equal the content length.
    EXPECT_EQ(artifact::stated_size(stored).value(), c.content.size());
    EXPECT_TRUE(inflate_stored(stored) == c.content);
    EXPECT_EQ(query_one(path_, "SELECT size FROM blob WHERE uuid = '" + uuid + "'"),
              std::to_string(c.content.size()));
  }
  // The R card over the streamed files checks out.
  EXPECT_TRUE(repo_->read_checkin(*hash));
  // A lone file is prepared on the committing thread, its R card taken in
  // the same pass as its hash.
  const std::string lone = text(2 * kChunk + 7);
  std::ofstream(tree / "lone", std::ios::binary) << lone;
  auto alone = builder().parent(*hash).file_at("lone", tree / "lone").commit();
  ASSERT_TRUE(alone) << alone.error().message();
  EXPECT_TRUE(repo_->read_checkin(*alone));
  // A one-file R card is the MD5 of that file alone.
  EXPECT_NE(manifest_of(*alone).find("\nR " + md5_hex(lone) + "\n"), std::string::npos);
  EXPECT_TRUE(inflate_stored(query_one(
                  path_, "SELECT content FROM blob WHERE uuid = '" + sha3_256_hex(lone) + "'")) == lone);
  // Nothing is left behind in the repository's folder.
  for (const auto& e : std::filesystem::directory_iterator(path_.parent_path())) {
    // Only the tree directory and names beginning with db.caldrex may remain; any other file left
    // in the folder fails here.
    EXPECT_TRUE(e.path() == tree || e.path().filename().string().starts_with("db.caldrex")) << e.path();
  }
}

// ---- read side ----

TEST_F(CommitTest, ReadsBackWhatItWrote) {
  auto first = builder().file("README.md", "hello\n").file("big", std::string(300000, 'q')).commit();
  ASSERT_TRUE(first);
  auto second = builder().parent(*first).message("second").file("README.md", "hello again\n").commit();
  ASSERT_TRUE(second);
  // The writable repository is dropped before the read-only open.
  repo_.reset();

  auto ro = Repository::open_readonly(path_);
  ASSERT_TRUE(ro) << ro.error().message();
  auto list = ro->list_checkins();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].hash, *second);  // same second: the later row comes first
  EXPECT_EQ((*list)[0].comment, "second");
  EXPECT_EQ((*list)[1].hash, *first);

  // A 16-character prefix is enough to find the first check-in.
  auto checkin = ro->read_checkin(first->substr(0, 16));
  ASSERT_TRUE(checkin) << checkin.error().message();
  ASSERT_EQ(checkin->files.size(), 2u);
  // Files come back in byte order: README.md precedes big because R (0x52) sorts before b (0x62).
  EXPECT_EQ(checkin->files[0].name, "README.md");
  EXPECT_EQ(ro->read_artifact(checkin->files[0].hash).value(), "hello\n");
  EXPECT_EQ(ro->read_artifact(checkin->files[1].hash).value(), std::string(300000, 'q'));
  // The second check-in reports the first check-in's full hash as its parent.
  EXPECT_EQ(ro->read_checkin(*second)->parent, *first);
  // A reader holding one snapshot reads the same, prefixes included.
  auto reader = ro->artifact_reader();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->read_artifact(checkin->files[0].hash.substr(0, 10)).value(), "hello\n");
  EXPECT_EQ(reader->read_artifact(checkin->files[1].hash).value(), std::string(300000, 'q'));
}

// Damage planted directly in the database must come back as the matching ErrorKind on each read
// path.
TEST_F(CommitTest, ReadSideReportsDamage) {
  auto ok = builder().file("a", "alpha").file("b", "bravo").commit();
  ASSERT_TRUE(ok);
  const std::string a = sha3_256_hex("alpha");
  const std::string b = sha3_256_hex("bravo");

  // Well-formed manifests stored under their true names, with broken cards.
  auto store = [&](const std::string& text) {
    // Inserts text as a blob under its own SHA3, so the hash check passes and only the card checks
    // can fail.
    const std::string hash = sha3_256_hex(text);
    auto conn = repo_->database().checkout();
    auto stmt = conn->prepare("INSERT INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
    EXPECT_TRUE(stmt->bind_text(1, hash)
                    .bind(2, static_cast<std::int64_t>(text.size()))
                    .bind_blob(3, artifact::compress(text).value())
                    .run());
    return hash;
  };
  // A manifest that is well formed except that its R card is the MD5 of text other than its one
  // file's content.
  artifact::CheckinManifest wrong_r;
  wrong_r.timestamp = "2024-01-01T00:00:00.000";
  wrong_r.files = {{"a", a}};
  wrong_r.content_md5 = md5_hex("not alpha");
  wrong_r.branch = "trunk";
  const std::string bad_r = store(artifact::build_checkin_manifest(wrong_r));
  // Has C, D, R and U cards, but no Z card.
  const std::string no_z = store("C x\nD 2024-01-01T00:00:00.000\nR " + md5_hex("") + "\nU u\n");

  // An ASSERT inside the lambda returns only from the lambda; the test itself goes on.
  auto exec = [&](const std::string& sql) { ASSERT_TRUE(repo_->database().checkout()->execute(sql)); };
  // b's row gets a's stored form: same length, other name.
  exec("UPDATE blob SET content = (SELECT content FROM blob WHERE uuid = '" + a + "') WHERE uuid = '" + b +
       "'");

  // Artifact cases go through read_artifact and through a fresh artifact_reader, which must fail
  // with the same message; check-in cases go only through read_checkin. ok fails because its file
  // b now holds a's content.
  struct Case {
    const char* name;
    std::string hash;
    ErrorKind kind;
    bool checkin;
  } cases[] = {
      {"content under another name", b, ErrorKind::HashMismatch, false},
      {"file of a checkin damaged", *ok, ErrorKind::HashMismatch, true},
      {"R card disagrees", bad_r, ErrorKind::InvalidArtifact, true},
      {"no Z card", no_z, ErrorKind::InvalidArtifact, true},
      {"a file is no manifest", a, ErrorKind::InvalidArtifact, true},
      {"unknown", "0000", ErrorKind::ArtifactNotFound, false},
  };
  for (const auto& c : cases) {
    std::optional<VornCaldrexError> error;
    if (c.checkin) {
      if (auto r = repo_->read_checkin(c.hash); !r) error = r.error();
    } else if (auto r = repo_->read_artifact(c.hash); !r) {
      error = r.error();
      auto same = repo_->artifact_reader()->read_artifact(c.hash);
      ASSERT_FALSE(same) << c.name;
      EXPECT_EQ(same.error().message(), r.error().message()) << c.name;
    }
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->kind(), c.kind) << c.name << ": " << error->message();
  }
  auto mismatch = repo_->read_artifact(b);
  // The message names the expected hash b and the hash a of the bytes actually read.
  EXPECT_EQ(mismatch.error().message(), "Hash mismatch: expected " + b + ", got " + a);

  // Garbage and truncated stored forms.
  exec("UPDATE blob SET content = x'00000005ffffffff' WHERE uuid = '" + a + "'");
  // a's stored form is replaced with eight raw bytes that do not inflate; both read paths report
  // Decompression.
  EXPECT_EQ(repo_->read_artifact(a).error().kind(), ErrorKind::Decompression);
  EXPECT_EQ(repo_->artifact_reader()->read_artifact(a).error().kind(), ErrorKind::Decompression);
  // Keeps only the first six bytes of the manifest's stored form, so the read fails while
  // inflating, before any card is checked.
  exec("UPDATE blob SET content = substr(content, 1, 6) WHERE uuid = '" + *ok + "'");
  EXPECT_EQ(repo_->read_checkin(*ok).error().kind(), ErrorKind::Decompression);
}

// open_readonly must reject a plain text file and a valid SQLite file without the repository's
// tables with one message, and report a missing path as a database error.
TEST(ReadOnlyOpenTest, RefusesWhatIsNoRepository) {
  TempDir dir;
  { std::ofstream(dir / "text") << "just some text, long enough to look like a header maybe\n"; }
  sqlite3* db = nullptr;
  // A real SQLite file holding one unrelated table.
  sqlite3_open((dir / "empty.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  for (const char* name : {"text", "empty.db"}) {
    auto r = Repository::open_readonly(dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "Not a vorn_caldrex repository") << name;
  }
  auto missing = Repository::open_readonly(dir / "missing");
  ASSERT_FALSE(missing);
  // The missing path is not created; opening fails with SQLite's own message.
  EXPECT_EQ(missing.error().message(), "Database error: unable to open database file");
}

// ---- crash consistency ----

TEST(CrashTest, KilledCommitLeavesAllOrNothing) {
  // 400 random files of 16 KiB each, so one commit runs long enough for a kill to land part way
  // through it.
  constexpr int kFiles = 400;
  std::mt19937 rng(12345);
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    std::string s(16 * 1024, '\0');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    contents.push_back(std::move(s));
  }
  // Opens the repository and commits all the files as one check-in, returning false on any
  // failure; used both in this process and in the forked child.
  auto commit_tree = [&](const std::filesystem::path& path) {
    auto repo = Repository::open(path);
    if (!repo) return false;
    CommitBuilder b(*repo);
    b = std::move(b).message("tree").author("crash");
    for (int i = 0; i < kFiles; ++i) b = std::move(b).file("dir/file" + std::to_string(i), contents[i]);
    return std::move(b).commit().has_value();
  };

  // Calibrate: kills land anywhere from the start to well past a whole run
  // (the child also pays for fork and for opening the repository).
  TempDir calibrate;
  // full is the time of one whole commit in this process; sleeps are drawn from zero to 3*full, so
  // kills land before, during and after the child's commit.
  ASSERT_TRUE(Repository::init(calibrate / "db.caldrex"));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(commit_tree(calibrate / "db.caldrex"));
  const auto full =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);

  int complete = 0;
  int empty = 0;
  for (int trial = 0; trial < 12; ++trial) {
    TempDir dir;
    const auto path = dir / "db.caldrex";
    ASSERT_TRUE(Repository::init(path));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so no atexit handler or static destructor runs in it; status
    // 0 means its commit succeeded.
    if (child == 0) _exit(commit_tree(path) ? 0 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (3 * full.count() + 1)));
    // SIGKILL cannot be caught, so the child leaves whatever was on disk at that moment.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    // A read-write connection rolls back a hot journal before answering.
    sqlite3* db = nullptr;
    // Opening read-write and reading the schema makes SQLite roll back any hot journal before the
    // checks below.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    EXPECT_EQ(query_one(path, "PRAGMA integrity_check"), "ok") << "trial " << trial;
    const std::string checkins = query_one(path, "SELECT count(*) FROM event");
    // No event row means nothing may be left in any other table; otherwise there must be exactly
    // one whole check-in with 400 files and 400 mlink rows.
    if (checkins == "0") {
      ++empty;
      for (const char* table : {"blob", "tag", "tagxref", "leaf", "filename", "mlink"}) {
        EXPECT_EQ(query_one(path, std::string("SELECT count(*) FROM ") + table), "0")
            << table << " trial " << trial;
      }
    } else {
      ++complete;
      ASSERT_EQ(checkins, "1");
      auto repo = Repository::open_readonly(path);
      ASSERT_TRUE(repo);
      auto list = repo->list_checkins();
      ASSERT_TRUE(list && list->size() == 1);
      auto checkin = repo->read_checkin(list->front().hash);
      ASSERT_TRUE(checkin) << checkin.error().message();
      EXPECT_EQ(checkin->files.size(), static_cast<std::size_t>(kFiles));
      EXPECT_EQ(query_one(path, "SELECT count(*) FROM mlink"), std::to_string(kFiles));
    }
  }
  // Shows how the kills split between complete and empty outcomes, so a run where all landed on
  // one side is visible in the log.
  std::cout << "crash trials: " << complete << " complete, " << empty << " empty\n";
}

}  // namespace
}  // namespace vorn::core::repo

namespace vorn::core::repo {
namespace {

// Writers on several threads of one Repository and in several processes
// all succeed (each waits its turn for the write lock), while a reader on
// another thread sees every check-in whole: each one it lists reads back
// with its R card matching, and the count never goes down.
TEST(ConcurrencyTest, ThreadsAndProcessesCommitWhileReadersRead) {
  TempDir dir;
  const auto path = dir / "db.caldrex";
  {
    auto repo = Repository::init(path);
    ASSERT_TRUE(repo);
  }
  // Three threads and two processes, six commits each: thirty check-ins in all.
  constexpr int kThreads = 3;
  constexpr int kProcesses = 2;
  constexpr int kEach = 6;
  // Every commit writes shared.txt plus a file of the writer's own; the lambda returns how many of
  // its six commits succeeded.
  auto commit_some = [&](const Repository& repo, const std::string& who) {
    int ok = 0;
    for (int i = 0; i < kEach; ++i) {
      auto hash = CommitBuilder(repo)
                      .message(who + " " + std::to_string(i))
                      .author(who)
                      .file("shared.txt", who + std::to_string(i))
                      .file(who + ".txt", std::string(20000, static_cast<char>('a' + i)))
                      .commit();
      ok += hash.has_value();
    }
    return ok;
  };

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The children fork before this process opens its Repository, so no connection crosses the
    // fork; each child opens its own and exits 0 only if all six commits succeed.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto repo = Repository::open(path);
      _exit(repo && commit_some(*repo, "proc" + std::to_string(p)) == kEach ? 0 : 1);
    }
    children.push_back(pid);
  }
  auto repo = Repository::open(path);
  ASSERT_TRUE(repo);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Loops until done: a failed list, a list shorter than the last one seen, or a newest check-in
  // that fails read_checkin each count as torn.
  std::jthread reader([&] {
    std::size_t last = 0;
    while (!done) {
      auto list = repo->list_checkins();
      if (!list || list->size() < last) {
        ++torn;
        // continue leaves last unchanged, so the next shorter list counts again.
        continue;
      }
      last = list->size();
      if (!list->empty() && !repo->read_checkin(list->front().hash)) ++torn;
    }
  });
  std::vector<std::future<int>> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.push_back(
        std::async(std::launch::async, [&, t] { return commit_some(*repo, "thread" + std::to_string(t)); }));
  }
  // get waits for each writer thread and yields its success count.
  for (auto& w : writers) EXPECT_EQ(w.get(), kEach);
  for (const pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // done is set only after every writer has finished, so the reader checks throughout all the
  // writing.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  auto list = repo->list_checkins();
  ASSERT_TRUE(list);
  // Every commit from every thread and process is listed.
  EXPECT_EQ(list->size(), static_cast<std::size_t>((kThreads + kProcesses) * kEach));
  EXPECT_EQ(testing::query_one(path, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace vorn::core::repo

namespace vorn::core::repo {
namespace {

// Temporaries that crashed creators left beside a repository go when it is
// created or opened for writing; nothing else does: not another name, not a
// fresh one (its creator may be about to lock it), not one still locked.
TEST(AbandonedTemporaryTest, SweptOnlyWhenAbandoned) {
  namespace fs = std::filesystem;
  // old moves the mtime two hours back, locked holds an exclusive flock during the sweep, and
  // swept is the expected outcome.
  struct Entry {
    const char* name;
    bool old;
    bool locked;
    bool swept;
  };
  // Only names of the form .db.caldrex.new- plus twelve lower-case hex digits, bare or with -wal,
  // -shm or -journal, that are old and unlocked are expected to go. Each kept entry breaks one of
  // those: upper case, eleven or thirteen digits, a -log suffix, another base name, no leading
  // dot, a fresh mtime, or a lock. The -wal beside a locked database is kept too.
  const Entry entries[] = {
      {".db.caldrex.new-0123456789ab", true, false, true},
      {".db.caldrex.new-0123456789ab-wal", true, false, true},
      {".db.caldrex.new-0123456789ab-shm", true, false, true},
      {".db.caldrex.new-cccccccccccc-journal", true, false, true},  // its database already gone
      {".db.caldrex.new-aaaaaaaaaaaa", true, true, false},
      {".db.caldrex.new-aaaaaaaaaaaa-wal", true, false, false},
      {".db.caldrex.new-bbbbbbbbbbbb", false, false, false},
      {".db.caldrex.new-0123456789AB", true, false, false},
      {".db.caldrex.new-0123456789a", true, false, false},
      {".db.caldrex.new-0123456789abc", true, false, false},
      {".db.caldrex.new-0123456789ab-log", true, false, false},
      {".other.caldrex.new-0123456789ab", true, false, false},
      {"db.caldrex.new-0123456789ab", true, false, false},
  };
  // One round where init does the sweep, one where open of an existing repository does.
  for (const bool by_create : {true, false}) {
    TempDir dir;
    const auto path = dir / "db.caldrex";
    if (!by_create) {
      // In the open round the repository exists before the leftovers are made, so init's sweep
      // cannot have removed them.
      ASSERT_TRUE(Repository::init(path));
    }
    std::vector<int> locks;
    for (const auto& e : entries) {
      const auto p = dir / e.name;
      std::ofstream(p) << "left over";
      // Two hours back on the filesystem clock.
      if (e.old) fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(2));
      if (e.locked) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The flocks stay held through the sweep; the descriptors are closed only after the
        // checks.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
      }
    }
    if (by_create) {
      ASSERT_TRUE(Repository::init(path));
    } else {
      ASSERT_TRUE(Repository::open(path));
    }
    for (const auto& e : entries) {
      EXPECT_EQ(fs::exists(dir / e.name), !e.swept) << e.name << (by_create ? " on create" : " on open");
    }
    EXPECT_TRUE(fs::exists(path));
    for (const int fd : locks) ::close(fd);
  }
}

// A creator's temporary survives sweeps however long the creation takes,
// and the creation completes. (Another process finds it locked; this one
// knows it is building it.)
TEST(AbandonedTemporaryTest, SlowCreatorKeepsItsTemporary) {
  namespace fs = std::filesystem;
  TempDir dir;
  const auto path = dir / "db.caldrex";
  bool temp_seen = false;
  // create runs the callback while its temporary is in place. The callback ages that temporary and
  // then calls open, which sweeps, to show that the creator's own temporary survives.
  auto created = Repository::create(path, [&](const Repository&) -> Result<void> {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (!entry.path().filename().string().starts_with(".db.caldrex.new-")) continue;
      temp_seen = true;
      fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - std::chrono::hours(2));
    }
    PoolSettings quick;
    quick.checkout_timeout = std::chrono::milliseconds(10);
    (void)Repository::open(path, quick);  // no repository yet: fails, after sweeping
    return {};
  });
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(temp_seen);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.push_back(entry.path().filename().string());
  // Only the finished repository is left in the directory; no temporary or side file remains.
  EXPECT_EQ(names, std::vector<std::string>{"db.caldrex"});
  EXPECT_TRUE(Repository::open_readonly(path));
}

}  // namespace
}  // namespace vorn::core::repo
