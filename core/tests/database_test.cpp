/*
 * Exercises the repository database layer against a fresh repository file created in a temporary
 * directory. The NewRepository fixture calls Repository::init in SetUp and keeps the Repository in
 * an optional. Tests reach its Database through db() and can drop it with reset() before touching
 * the file directly. Assertions read the file through separate query helpers, so they see only
 * committed state. The tests for pool timeouts, busy timeouts and serialized checkouts open their
 * own Database with custom PoolSettings.
 */
#include "vorn/core/repo/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"

namespace vorn::core::repo {
namespace {

using testing::query;
using testing::query_one;
using testing::Row;
using testing::TempDir;
using vorn::testing::read_file;

class NewRepository : public ::testing::Test {
 protected:
  // If init fails, the fatal assertion ends SetUp and gtest skips the test body, so repo_ is never
  // dereferenced while empty.
  void SetUp() override {
    auto repo = Repository::init(path_);
    ASSERT_TRUE(repo) << repo.error().message();
    // The Repository is moved into repo_, an optional, so a test can destroy it with reset() and
    // then reopen or reinitialize the file itself.
    repo_.emplace(std::move(*repo));
  }
  // Dereferences repo_ on every call, so it must not be used after repo_.reset().
  const Database& db() const { return repo_->database(); }

  // Stores an artifact row directly, bypassing the commit code.
  std::int64_t add_blob(const std::string& uuid) {
    auto conn = db().checkout();
    // A zero-size blob with empty content is enough, because callers only use the uuid and the
    // returned rowid.
    auto stmt = conn->prepare("INSERT INTO blob(uuid, size, content) VALUES (?1, 0, x'')");
    EXPECT_TRUE(stmt->bind_text(1, uuid).run());
    // Read on the same connection that ran the insert, since SQLite tracks the last inserted rowid
    // per connection.
    return conn->last_insert_rowid();
  }

  TempDir dir_;
  // Declared after dir_ so that dir_ is already constructed; members initialize in declaration
  // order.
  std::filesystem::path path_ = dir_ / "db.caldrex";
  std::optional<Repository> repo_;
};

// The expected list follows sqlite_schema rowid order, which is creation order. Reordering the
// schema script therefore fails this test even when every object exists.
TEST_F(NewRepository, SchemaInCreationOrder) {
  std::vector<Row> names =
      query(path_, "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  std::vector<Row> expected;
  for (const char* t : {"blob", "delta", "config", "event"}) expected.push_back({"table", t});
  expected.push_back({"index", "event_i1"});
  for (const char* t : {"tag", "tagxref"}) expected.push_back({"table", t});
  expected.push_back({"index", "tagxref_i1"});
  expected.push_back({"table", "plink"});
  expected.push_back({"index", "plink_i2"});
  for (const char* t : {"filename", "mlink"}) expected.push_back({"table", t});
  for (const char* i : {"mlink_i1", "mlink_i2", "mlink_i3", "mlink_i4", "blob_uuid"})
    expected.push_back({"index", i});
  for (const char* t :
       {"rcvfrom", "user", "leaf", "phantom", "orphan", "unclustered", "unsent", "private", "shun",
        "reportfmt", "concealed", "cherrypick", "backlink", "attachment", "ticket", "ticketchng"}) {
    expected.push_back({"table", t});
  }
  EXPECT_EQ(names, expected);

  // cherrypick must be declared WITHOUT ROWID, which is checked by searching its stored CREATE
  // statement.
  EXPECT_NE(query_one(path_, "SELECT sql FROM sqlite_schema WHERE name = 'cherrypick'").find("WITHOUT ROWID"),
            std::string::npos);
  // Declared types set affinity: check the ones that are easy to get wrong.
  EXPECT_EQ(query(path_, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('blob')"),
            (std::vector<Row>{{"rid", "INTEGER", "0", "1"},
                              {"rcvid", "INTEGER", "0", "0"},
                              {"size", "INTEGER", "0", "0"},
                              {"uuid", "TEXT", "1", "0"},
                              {"content", "BLOB", "0", "0"}}));
  // A nonzero pk gives the position within a composite key: parentid is first and childid second.
  EXPECT_EQ(query(path_, "SELECT name, type, dflt_value, pk FROM pragma_table_info('cherrypick')"),
            (std::vector<Row>{{"parentid", "INT", "NULL", "1"},
                              {"childid", "INT", "NULL", "2"},
                              {"isExclude", "BOOLEAN", "false", "0"}}));
  // An empty type means uuid has no declared type at all, which gives it BLOB affinity in SQLite.
  EXPECT_EQ(query(path_, "SELECT name, type FROM pragma_table_info('shun')"),
            (std::vector<Row>{{"uuid", ""}, {"mtime", "DATE"}, {"scom", "TEXT"}}));
  EXPECT_EQ(query_one(path_, "SELECT dflt_value FROM pragma_table_info('mlink') WHERE name = 'isaux'"), "0");
}

TEST_F(NewRepository, InitialRows) {
  // typeof(mtime) must be real for every row, so the timestamps are stored as floating-point
  // numbers, not as text.
  auto config = query(path_, "SELECT name, value, typeof(mtime) FROM config ORDER BY rowid");
  ASSERT_EQ(config.size(), 5u);
  const std::vector<std::string> names = {"project-code", "server-code", "content-schema", "aux-schema",
                                          "hash-policy"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(config[i][0], names[i]);
    EXPECT_EQ(config[i][2], "real");
  }
  // project-code and server-code must each be 64 lowercase hex characters, and the next check
  // requires them to differ.
  for (int i : {0, 1}) {
    EXPECT_EQ(config[i][1].size(), 64u);
    EXPECT_EQ(config[i][1].find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(config[0][1], config[1][1]);
  EXPECT_EQ(config[2][1], "2");
  EXPECT_EQ(config[3][1], "2015-01-24");
  EXPECT_EQ(config[4][1], "2");

  // typeof(pw) shows that the empty password is stored as text rather than NULL. The columns
  // reported as "NULL" must be SQL NULL.
  EXPECT_EQ(
      query(path_,
            "SELECT uid, login, pw, typeof(pw), cap, typeof(mtime), cookie, ipaddr, cexpire, info, photo "
            "FROM user ORDER BY uid"),
      (std::vector<Row>{
          {"1", "anonymous", "", "text", "cgjorz", "real", "NULL", "NULL", "NULL", "NULL", "NULL"},
          {"2", "nobody", "", "text", "", "real", "NULL", "NULL", "NULL", "NULL", "NULL"},
          {"3", "developer", "", "text", "deghijkmnorstvwz", "real", "NULL", "NULL", "NULL", "NULL",
           "NULL"}}));

  // A second repository gets codes of its own.
  TempDir other;
  ASSERT_TRUE(Repository::init(other / "db.caldrex"));
  EXPECT_NE(query_one(other / "db.caldrex", "SELECT value FROM config WHERE name = 'project-code'"),
            config[0][1]);
}

TEST_F(NewRepository, InitOverExistingRepositoryFailsAndChangesNothing) {
  // The open repository is released first so that init works on the file alone. The byte
  // comparison then shows that the failed init left no partial writes.
  repo_.reset();
  const std::string before = read_file(path_);
  auto again = Repository::init(path_);
  ASSERT_FALSE(again);
  // init fails when it inserts config rows whose names are already present.
  EXPECT_EQ(again.error().message(), "Database error: UNIQUE constraint failed: config.name");
  EXPECT_EQ(read_file(path_), before);
}

TEST_F(NewRepository, ConstraintsAreEnforced) {
  auto conn = db().checkout();
  ASSERT_TRUE(conn);
  // A three-character uuid breaks a CHECK on blob.uuid. The extended result code tells a CHECK
  // failure apart from other constraint failures.
  auto short_uuid = conn->execute("INSERT INTO blob(uuid, size) VALUES ('abc', 0)");
  ASSERT_FALSE(short_uuid);
  EXPECT_EQ(short_uuid.error().sqlite_code(), SQLITE_CONSTRAINT_CHECK);
  // Tag 999 does not exist, so this insert could only pass with foreign keys off. The error shows
  // they are enforced on pool connections.
  auto dangling = conn->execute("INSERT INTO tagxref(tagid, tagtype, rid) VALUES (999, 2, NULL)");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "Database error: FOREIGN KEY constraint failed");
}

TEST(DatabaseOpenTest, MissingFileTimesOutAndCreatesNothing) {
  TempDir dir;
  PoolSettings quick;
  // Shortened so that the failing pool creation gives up quickly. The message shows the SQLite
  // open error nested inside the two pool errors.
  quick.checkout_timeout = std::chrono::milliseconds(300);
  auto db = Database::open_rw(dir / "absent.caldrex", quick);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), ErrorKind::Pool);
  EXPECT_EQ(db.error().message(),
            "Connection pool error: Failed to create connection pool: timed out waiting for connection: "
            "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(dir / "absent.caldrex"));
}

TEST_F(NewRepository, GetRidByHash) {
  const std::string a = sha3_256_hex("a");
  const std::string b = sha3_256_hex("b");
  const std::int64_t rid_a = add_blob(a);
  add_blob(b);
  // Two names sharing a prefix, to make it ambiguous.
  const std::string twin1 = "abcd" + std::string(60, '0');
  const std::string twin2 = "abcd" + std::string(60, '1');
  add_blob(twin1);
  add_blob(twin2);
  // The uppercase 10-character prefix of a checks that lookup ignores the case of the hex digits.
  std::string upper = a.substr(0, 10);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));

  struct Case {
    std::string hash;
    std::optional<std::int64_t> rid;
    std::string error;
  } cases[] = {
      {a, rid_a, ""},
      {a.substr(0, 12), rid_a, ""},
      {upper, rid_a, ""},
      {"abcd", std::nullopt, "Ambiguous hash prefix: abcd"},
      {"ffff0000", std::nullopt, "Artifact not found: ffff0000"},
      // LIKE wildcards are not hex digits and so name nothing.
      {"%", std::nullopt, "Artifact not found: %"},
      {"_bcd", std::nullopt, "Artifact not found: _bcd"},
      {a.substr(0, 5) + "%", std::nullopt, "Artifact not found: " + a.substr(0, 5) + "%"},
      {"zz", std::nullopt, "Artifact not found: zz"},
  };
  // When a rid is expected, the lookup must succeed with it. Otherwise the error text must match
  // exactly, including the echoed input.
  for (const auto& c : cases) {
    auto r = db().get_rid_by_hash(c.hash);
    if (c.rid) {
      ASSERT_TRUE(r) << c.hash << ": " << r.error().message();
      EXPECT_EQ(*r, *c.rid) << c.hash;
    } else {
      ASSERT_FALSE(r) << c.hash;
      EXPECT_EQ(r.error().message(), c.error) << c.hash;
    }
  }
}

TEST_F(NewRepository, TagsAndReferences) {
  // Asking twice for one name must return the same id and leave a single tag row.
  auto t1 = db().get_or_create_tag("branch");
  auto t2 = db().get_or_create_tag("branch");
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(*t1, *t2);
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM tag"), "1");

  const std::int64_t rid = add_blob(sha3_256_hex("x"));
  // The second insert for the same tag and rid replaces the first row rather than adding one. The
  // later tagtype, NULL value and mtime remain, and srcid and origid both equal rid.
  ASSERT_TRUE(db().insert_tagxref(*t1, 2, rid, "trunk", 2460000.5));
  ASSERT_TRUE(db().insert_tagxref(*t1, 0, rid, std::nullopt, 2460001.5));
  EXPECT_EQ(query(path_, "SELECT tagid, tagtype, rid, mtime, value, srcid, origid FROM tagxref"),
            (std::vector<Row>{{std::to_string(*t1), "0", std::to_string(rid), "2460001.5", "NULL",
                               std::to_string(rid), std::to_string(rid)}}));
  // A NULL branch value reads as trunk, as does a check-in without any reference.
  EXPECT_EQ(db().get_checkin_branch(rid).value(), "trunk");
  ASSERT_TRUE(db().insert_tagxref(*t1, 2, rid, "feature", 2460002.5));
  EXPECT_EQ(db().get_checkin_branch(rid).value(), "feature");
  EXPECT_EQ(db().get_checkin_branch(rid + 100).value(), "trunk");
}

TEST_F(NewRepository, ParentLinksAndLeaves) {
  const std::int64_t p = add_blob(sha3_256_hex("p"));
  const std::int64_t c = add_blob(sha3_256_hex("c"));
  // A repeated insert_leaf for the same rid must be ignored.
  ASSERT_TRUE(db().insert_leaf(p));
  ASSERT_TRUE(db().insert_leaf(p));
  EXPECT_EQ(query(path_, "SELECT rid FROM leaf"), (std::vector<Row>{{std::to_string(p)}}));
  // insert_plink runs twice. The first call moves the leaf from p to c. The second must neither
  // duplicate the plink row nor change the leaf set. isprim is 1 and baseid stays NULL.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(db().insert_plink(p, c, 2460000.25));
    EXPECT_EQ(query(path_, "SELECT rid FROM leaf"), (std::vector<Row>{{std::to_string(c)}}));
    EXPECT_EQ(query(path_, "SELECT pid, cid, isprim, mtime, baseid FROM plink"),
              (std::vector<Row>{{std::to_string(p), std::to_string(c), "1", "2460000.25", "NULL"}}));
  }
}

TEST_F(NewRepository, FilenamesAndLinks) {
  // An empty list of names gives an empty map without error.
  auto empty = db().get_or_create_filenames({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // A duplicate name within one call gets one id. Ids follow first-seen order, so b.txt, listed
  // first, gets fnid 1.
  const std::vector<std::string_view> first = {"b.txt", "a.txt", "b.txt"};
  auto ids = db().get_or_create_filenames(first);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_EQ(query(path_, "SELECT fnid, name FROM filename ORDER BY fnid"),
            (std::vector<Row>{{"1", "b.txt"}, {"2", "a.txt"}}));
  const std::vector<std::string_view> second = {"a.txt", "c.txt"};
  // a.txt keeps its id 2 and only c.txt is new, taking the next fnid 3.
  auto more = db().get_or_create_filenames(second);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->at("a.txt"), 2);
  EXPECT_EQ(more->at("c.txt"), 3);

  // With no pairs nothing is written.
  ASSERT_TRUE(db().insert_mlinks(7, {}));
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM mlink"), "0");
  // Each pair is (fid, fnid) under mid 7. The other link columns stay NULL and isaux takes its
  // default of 0.
  const std::vector<std::pair<std::int64_t, std::int64_t>> links = {{5, 2}, {6, 1}};
  ASSERT_TRUE(db().insert_mlinks(7, links));
  EXPECT_EQ(query(path_, "SELECT mid, fid, pmid, pid, fnid, pfnid, mperm, isaux FROM mlink ORDER BY rowid"),
            (std::vector<Row>{{"7", "5", "NULL", "NULL", "2", "NULL", "NULL", "0"},
                              {"7", "6", "NULL", "NULL", "1", "NULL", "NULL", "0"}}));
}

TEST_F(NewRepository, TransactionOwnsItsConnection) {
  {
    auto tx = Transaction::begin(db());
    ASSERT_TRUE(tx) << tx.error().message();
    auto tagid = tx->get_or_create_tag("in transaction");
    ASSERT_TRUE(tagid);
    // sqlite3_get_autocommit returns 0 while a transaction is open on that handle.
    EXPECT_EQ(sqlite3_get_autocommit(tx->connection().handle()), 0);
    // Other checkouts get other connections, outside the transaction: they
    // neither see its rows nor run inside it.
    auto other = db().checkout();
    ASSERT_TRUE(other);
    EXPECT_NE(other->handle(), tx->connection().handle());
    EXPECT_NE(sqlite3_get_autocommit(other->handle()), 0);
    auto seen = other->prepare("SELECT count(*) FROM tag");
    ASSERT_TRUE(seen);
    ASSERT_TRUE(seen->step());
    EXPECT_EQ(seen->column_int64(0), 0);
  }  // dropped while open: rolled back
  EXPECT_EQ(query_one(path_, "SELECT count(*) FROM tag"), "0");

  auto tx = Transaction::begin(db());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->get_or_create_tag("kept"));
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(query_one(path_, "SELECT tagname FROM tag"), "kept");
  // A second writer waits for the write lock and fails after the busy timeout.
  auto first = Transaction::begin(db());
  ASSERT_TRUE(first);
  PoolSettings quick;
  quick.busy_timeout = std::chrono::milliseconds(100);
  // A second pool on the same file with a 100 ms busy timeout. first still holds its transaction,
  // so begin itself must take the write lock and fail before any write is attempted.
  auto other_db = Database::open_rw(path_, quick);
  ASSERT_TRUE(other_db);
  auto second = Transaction::begin(*other_db);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Database error: database is locked");
}

TEST_F(NewRepository, ReadSnapshotSeesOneStateUntilItEnds) {
  auto count_tags = [](Connection& conn) {
    auto stmt = conn.prepare("SELECT count(*) FROM tag");
    EXPECT_TRUE(stmt && stmt->step());
    return stmt->column_int64(0);
  };
  auto reader = db().checkout();
  ASSERT_TRUE(reader);
  const std::int64_t before = count_tags(*reader);
  {
    // The snapshot fixes the reader connection's view. A tag committed meanwhile through another
    // pool connection stays invisible until the snapshot ends.
    auto snapshot = ReadSnapshot::begin(*reader);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(count_tags(*reader), before);
    ASSERT_TRUE(db().get_or_create_tag("landed meanwhile"));  // another connection, committed
    EXPECT_EQ(count_tags(*reader), before);
  }
  // Once the snapshot is gone, the reader is back in autocommit mode and sees the committed tag.
  EXPECT_EQ(sqlite3_get_autocommit(reader->handle()), 1);
  EXPECT_EQ(count_tags(*reader), before + 1);
}

TEST(DatabaseConcurrencyTest, CheckoutsTakeTurns) {
  TempDir dir;
  PoolSettings quick;
  quick.checkout_timeout = std::chrono::milliseconds(200);
  // With a single connection and a 200 ms checkout timeout, a checkout from another thread must
  // time out while held is out.
  quick.max_connections = 1;
  ASSERT_TRUE(Repository::init(dir / "db.caldrex"));
  auto db = Database::open_rw(dir / "db.caldrex", quick);
  ASSERT_TRUE(db);
  {
    auto held = db->checkout();
    ASSERT_TRUE(held);
    // With one connection, another thread cannot get it while it is out.
    auto blocked = std::async(std::launch::async, [&] { return db->get_or_create_tag("x"); }).get();
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(),
              "Connection pool error: Failed to get connection from pool: timed out waiting for connection");
  }
  // Many threads share one connection one after another. They must all get
  // it, however slow the machine: a pool of their own with a patient checkout.
  PoolSettings patient;
  patient.checkout_timeout = std::chrono::seconds(120);
  patient.max_connections = 1;
  auto shared = Database::open_rw(dir / "db.caldrex", patient);
  ASSERT_TRUE(shared);
  std::vector<std::future<Result<std::int64_t>>> calls;
  // Eight threads ask for four distinct names (i % 4), each name twice. A final count of 4 shows
  // that concurrent calls for one name create no duplicate tag.
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&, i] { return shared->get_or_create_tag("t" + std::to_string(i % 4)); }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_EQ(query_one(dir / "db.caldrex", "SELECT count(*) FROM tag"), "4");
}

}  // namespace
}  // namespace vorn::core::repo
