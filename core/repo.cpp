#include "vorn/core/repo.hpp"

#include <sqlite3.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/hash.hpp"

namespace vorn::core::repo {

namespace {

constexpr std::array kSchemaFirst = {
    R"(CREATE TABLE IF NOT EXISTS blob(
  rid INTEGER PRIMARY KEY,
  rcvid INTEGER,
  size INTEGER,
  uuid TEXT UNIQUE NOT NULL,
  content BLOB,
  CHECK( length(uuid)>=40 AND rid>0 )
))",
    R"(CREATE TABLE IF NOT EXISTS delta(
  rid INTEGER PRIMARY KEY,
  srcid INTEGER NOT NULL REFERENCES blob
))",
    R"(CREATE TABLE IF NOT EXISTS config(
  name TEXT PRIMARY KEY NOT NULL,
  value CLOB,
  mtime DATE
))",
    R"(CREATE TABLE IF NOT EXISTS event(
  type TEXT,
  mtime DATETIME,
  objid INTEGER PRIMARY KEY,
  tagid INTEGER,
  uid INTEGER,
  bgcolor TEXT,
  euser TEXT,
  user TEXT,
  ecomment TEXT,
  comment TEXT,
  brief TEXT,
  omtime DATETIME
))",
    "CREATE INDEX IF NOT EXISTS event_i1 ON event(mtime)",
    R"(CREATE TABLE IF NOT EXISTS tag(
  tagid INTEGER PRIMARY KEY,
  tagname TEXT UNIQUE
))",
    R"(CREATE TABLE IF NOT EXISTS tagxref(
  tagid INTEGER REFERENCES tag,
  tagtype INTEGER,
  srcid INTEGER REFERENCES blob,
  origid INTEGER REFERENCES blob,
  value TEXT,
  mtime TIMESTAMP,
  rid INTEGER REFERENCES blob,
  UNIQUE(rid, tagid)
))",
    "CREATE INDEX IF NOT EXISTS tagxref_i1 ON tagxref(tagid, mtime)",
    R"(CREATE TABLE IF NOT EXISTS plink(
  pid INTEGER REFERENCES blob,
  cid INTEGER REFERENCES blob,
  isprim BOOLEAN,
  mtime DATETIME,
  baseid INTEGER REFERENCES blob,
  UNIQUE(pid, cid)
))",
    "CREATE INDEX IF NOT EXISTS plink_i2 ON plink(cid,pid)",
    R"(CREATE TABLE IF NOT EXISTS filename(
  fnid INTEGER PRIMARY KEY,
  name TEXT UNIQUE
))",
    R"(CREATE TABLE IF NOT EXISTS mlink(
  mid INTEGER,
  fid INTEGER,
  pmid INTEGER,
  pid INTEGER,
  fnid INTEGER REFERENCES filename,
  pfnid INTEGER,
  mperm INTEGER,
  isaux BOOLEAN DEFAULT 0
))",
    "CREATE INDEX IF NOT EXISTS mlink_i1 ON mlink(mid)",
    "CREATE INDEX IF NOT EXISTS mlink_i2 ON mlink(fnid)",
    "CREATE INDEX IF NOT EXISTS mlink_i3 ON mlink(fid)",
    "CREATE INDEX IF NOT EXISTS mlink_i4 ON mlink(pid)",
    "CREATE INDEX IF NOT EXISTS blob_uuid ON blob(uuid)",
    R"(CREATE TABLE IF NOT EXISTS rcvfrom(
  rcvid INTEGER PRIMARY KEY,
  uid INTEGER,
  mtime DATETIME,
  nonce TEXT UNIQUE,
  ipaddr TEXT
))",
};

constexpr std::array kSchemaSecond = {
    R"(CREATE TABLE IF NOT EXISTS user(
  uid INTEGER PRIMARY KEY,
  login TEXT UNIQUE,
  pw TEXT,
  cap TEXT,
  cookie TEXT,
  ipaddr TEXT,
  cexpire DATETIME,
  info TEXT,
  mtime DATE,
  photo BLOB
))",
    "CREATE TABLE IF NOT EXISTS leaf(rid INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS phantom(rid INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS orphan(rid INTEGER PRIMARY KEY, baseline INTEGER)",
    "CREATE TABLE IF NOT EXISTS unclustered(rid INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS unsent(rid INTEGER PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS private(rid INTEGER PRIMARY KEY)",
    R"(CREATE TABLE IF NOT EXISTS shun(
  uuid UNIQUE,
  mtime DATE,
  scom TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS reportfmt(
  rn INTEGER PRIMARY KEY,
  owner TEXT,
  title TEXT UNIQUE,
  mtime DATE,
  cols TEXT,
  sqlcode TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS concealed(
  hash TEXT PRIMARY KEY,
  content TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS cherrypick(
  parentid INT,
  childid INT,
  isExclude BOOLEAN DEFAULT false,
  PRIMARY KEY(parentid, childid)
) WITHOUT ROWID)",
    R"(CREATE TABLE IF NOT EXISTS backlink(
  target TEXT,
  srctype INT,
  srcid INT,
  mtime TIMESTAMP,
  UNIQUE(target, srctype, srcid)
))",
    R"(CREATE TABLE IF NOT EXISTS attachment(
  attachid INTEGER PRIMARY KEY,
  isLatest BOOLEAN DEFAULT 0,
  mtime TIMESTAMP,
  src TEXT,
  target TEXT,
  filename TEXT,
  comment TEXT,
  user TEXT
))",
    R"(CREATE TABLE IF NOT EXISTS ticket(
  tkt_id INTEGER PRIMARY KEY,
  tkt_uuid TEXT UNIQUE,
  tkt_mtime DATE,
  tkt_ctime DATE
))",
    R"(CREATE TABLE IF NOT EXISTS ticketchng(
  tkt_id INTEGER PRIMARY KEY,
  tkt_rid INT,
  tkt_mtime DATE,
  tkt_user TEXT
))",
};

struct User {
  const char* login;
  const char* pw;
  const char* cap;
};
constexpr std::array kUsers = {
    User{"anonymous", "", "cgjorz"},
    User{"nobody", "", ""},
    User{"developer", "", "deghijkmnorstvwz"},
};

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;

Result<void> exec(sqlite3* db, const char* sql) {
  if (const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    return std::unexpected(from_sqlite(db, rc));
  }
  return {};
}

// Runs `sql` once with text parameters bound to ?1, ?2, ...
Result<void> exec_bound(sqlite3* db, const char* sql, std::initializer_list<std::string_view> params) {
  sqlite3_stmt* raw = nullptr;
  if (const int rc = sqlite3_prepare_v2(db, sql, -1, &raw, nullptr); rc != SQLITE_OK) {
    return std::unexpected(from_sqlite(db, rc));
  }
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  int index = 1;
  for (auto p : params) {
    const int rc = sqlite3_bind_text64(raw, index++, p.data(), p.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) return std::unexpected(from_sqlite(db, rc));
  }
  if (const int rc = sqlite3_step(raw); rc != SQLITE_DONE) return std::unexpected(from_sqlite(db, rc));
  return {};
}

// The hash of a fresh random UUID's canonical lowercase text.
std::string random_code() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return sha3_256_hex(text);
}

Result<void> create_schema_and_rows(sqlite3* db) {
  for (const char* sql : kSchemaFirst) {
    if (auto r = exec(db, sql); !r) return r;
  }
  const std::string project_code = random_code();
  const std::string server_code = random_code();
  if (auto r = exec_bound(
          db, "INSERT INTO config(name, value, mtime) VALUES ('project-code', ?1, julianday('now'))",
          {project_code});
      !r) {
    return r;
  }
  if (auto r = exec_bound(
          db, "INSERT INTO config(name, value, mtime) VALUES ('server-code', ?1, julianday('now'))",
          {server_code});
      !r) {
    return r;
  }
  for (const char* sql : {
           "INSERT INTO config(name, value, mtime) VALUES ('content-schema', '2', julianday('now'))",
           "INSERT INTO config(name, value, mtime) VALUES ('aux-schema', '2015-01-24', julianday('now'))",
           "INSERT INTO config(name, value, mtime) VALUES ('hash-policy', '2', julianday('now'))",
       }) {
    if (auto r = exec(db, sql); !r) return r;
  }
  for (const char* sql : kSchemaSecond) {
    if (auto r = exec(db, sql); !r) return r;
  }
  for (const auto& u : kUsers) {
    if (auto r = exec_bound(
            db, "INSERT OR REPLACE INTO user(login, pw, cap, mtime) VALUES (?1, ?2, ?3, julianday('now'))",
            {u.login, u.pw, u.cap});
        !r) {
      return r;
    }
  }
  return {};
}

// NotARepository unless the file is an SQLite database with the repository's tables.
Result<void> check_repository_tables(const Database& db) {
  auto conn = db.checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto count = [&]() -> Result<std::int64_t> {
    auto stmt = conn->prepare(
        "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('blob', 'event', 'config')");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    return *row ? stmt->column_int64(0) : 0;
  }();
  if (!count) {
    if (count.error().sqlite_code() != SQLITE_NOTADB) return std::unexpected(std::move(count.error()));
    return std::unexpected(VornCaldrexError::not_a_repository());
  }
  if (*count != 3) return std::unexpected(VornCaldrexError::not_a_repository());
  return {};
}

}  // namespace

Result<Repository> Repository::init(const std::filesystem::path& path, const PoolSettings& settings) {
  {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(
        path.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    DbHandle db(raw);
    if (rc != SQLITE_OK) return std::unexpected(from_sqlite(raw, rc));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(settings.busy_timeout.count()));
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr);
    if (auto r = create_schema_and_rows(raw); !r) return std::unexpected(std::move(r.error()));
  }
  return open(path, settings);
}

Result<Repository> Repository::open(const std::filesystem::path& path, const PoolSettings& settings) {
  auto db = Database::open_rw(path, settings);
  if (!db) return std::unexpected(std::move(db.error()));
  return Repository(std::move(*db));
}

Result<Repository> Repository::open_readonly(const std::filesystem::path& path, const PoolSettings& settings) {
  auto db = Database::open_readonly(path, settings);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = check_repository_tables(*db); !r) return std::unexpected(std::move(r.error()));
  return Repository(std::move(*db));
}

Result<std::string> Repository::read_artifact(std::string_view hash) const {
  return read_artifact(hash, std::numeric_limits<std::uint64_t>::max());
}

Result<std::string> Repository::read_artifact(std::string_view hash, std::uint64_t max_size) const {
  auto rid = db_.get_rid_by_hash(hash);
  if (!rid) return std::unexpected(std::move(rid.error()));
  std::string uuid;
  std::string stored;
  std::int64_t size = 0;
  {
    auto conn = db_.checkout();
    if (!conn) return std::unexpected(std::move(conn.error()));
    // The size first, so an oversized artifact is refused before its
    // content is even read from the file.
    auto head = conn->cached("SELECT uuid, size, content IS NULL FROM blob WHERE rid = ?1");
    if (!head) return std::unexpected(std::move(head.error()));
    auto row = head->bind(1, *rid).step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
    uuid = head->column_text(0);
    size = head->column_int64(1);
    if (head->column_int64(2) != 0) {
      return std::unexpected(VornCaldrexError::artifact_not_found(uuid + " (no content stored)"));
    }
    if (size < 0 || static_cast<std::uint64_t>(size) > max_size) {
      return std::unexpected(VornCaldrexError::too_large("artifact " + uuid + " holds " +
                                                         std::to_string(size) + " bytes, more than the " +
                                                         std::to_string(max_size) + " allowed"));
    }
    auto stmt = conn->cached("SELECT content FROM blob WHERE rid = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    row = stmt->bind(1, *rid).step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
    stored = stmt->column_blob(0);
  }
  auto content = artifact::decompress(stored);
  if (!content) return std::unexpected(std::move(content.error()));
  if (static_cast<std::int64_t>(content->size()) != size) {
    return std::unexpected(VornCaldrexError::decompression("artifact " + uuid + " holds " +
                                                           std::to_string(content->size()) +
                                                           " bytes, its row states " + std::to_string(size)));
  }
  if (auto got = sha3_256_hex(*content); got != uuid) {
    return std::unexpected(VornCaldrexError::hash_mismatch(uuid, std::move(got)));
  }
  return content;
}

Result<std::uint64_t> Repository::artifact_size(std::string_view hash) const {
  auto rid = db_.get_rid_by_hash(hash);
  if (!rid) return std::unexpected(std::move(rid.error()));
  auto conn = db_.checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->cached("SELECT size FROM blob WHERE rid = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->bind(1, *rid).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
  const std::int64_t size = stmt->column_int64(0);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
}

Result<artifact::CheckinManifest> Repository::read_checkin(std::string_view hash) const {
  auto text = read_artifact(hash);
  if (!text) return std::unexpected(std::move(text.error()));
  auto manifest = artifact::parse_checkin_manifest(*text);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  Md5 md5;
  for (const auto& f : manifest->files) {
    auto content = read_artifact(f.hash);
    if (!content) return std::unexpected(std::move(content.error()));
    md5.update(*content);
  }
  if (auto r = md5.finish_hex(); r != manifest->content_md5) {
    return std::unexpected(VornCaldrexError::invalid_artifact(
        "manifest R card " + manifest->content_md5 + " does not match its files' content (" + r + ")"));
  }
  return manifest;
}

Result<std::vector<CheckinSummary>> Repository::list_checkins() const {
  auto conn = db_.checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto stmt = conn->prepare(
      "SELECT blob.uuid, event.objid, event.mtime, event.user, event.comment FROM event "
      "JOIN blob ON blob.rid = event.objid WHERE event.type = 'ci' "
      "ORDER BY event.mtime DESC, event.objid DESC");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<CheckinSummary> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    out.push_back({std::string(stmt->column_text(0)), stmt->column_int64(1), stmt->column_double(2),
                   std::string(stmt->column_text(3)), std::string(stmt->column_text(4))});
  }
  return out;
}

}  // namespace vorn::core::repo
