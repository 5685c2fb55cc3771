#include "vorn/core/repo.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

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

namespace {

VornCaldrexError errno_error() { return VornCaldrexError::io({errno, std::system_category()}); }

// fsync on a path: a file's content or a folder's entries.
Result<void> sync_path(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error());
  const int rc = ::fsync(fd);
  const VornCaldrexError error = errno_error();
  ::close(fd);
  if (rc != 0) return std::unexpected(error);
  return {};
}

void remove_with_sidecars(const std::filesystem::path& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(std::filesystem::path(path.string() + suffix), ec);
  }
}

// A repository is built as "." + its file name + ".new-" + kTempCodeLength
// hex digits in its own folder; a creator that crashes leaves that file (and
// perhaps its log) behind. The creator holds an flock on it while it builds,
// so an unlocked one is abandoned, unless it is younger than kTempGrace: the
// gap between creating the file and locking it.
constexpr std::string_view kTempInfix = ".new-";
constexpr std::size_t kTempCodeLength = 12;
constexpr auto kTempGrace = std::chrono::seconds(60);
constexpr std::array<std::string_view, 3> kSidecars = {"-wal", "-shm", "-journal"};

std::filesystem::path temp_name(const std::filesystem::path& path, std::string_view code) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  return folder / ("." + path.filename().string() + std::string(kTempInfix) + std::string(code));
}

// Temporaries this process is building. Another thread of it must not even
// open one: closing any descriptor of a file drops all of this process's
// POSIX locks on it, SQLite's included.
std::mutex& building_mutex() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& building() {
  static std::set<std::string> names;
  return names;
}

// The temporary being built: created, locked and registered by begin, and
// removed with its log and unlocked when the object goes.
class TempBuild {
 public:
  [[nodiscard]] static Result<TempBuild> begin(const std::filesystem::path& path) {
    TempBuild t;
    t.path_ = temp_name(path, random_code().substr(0, kTempCodeLength));
    t.fd_ = ::open(t.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (t.fd_ < 0) return std::unexpected(errno_error());
    if (::flock(t.fd_, LOCK_EX) != 0) return std::unexpected(errno_error());
    std::lock_guard lock(building_mutex());
    building().insert(t.path_.string());
    return t;
  }
  TempBuild(TempBuild&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
  TempBuild& operator=(TempBuild&&) = delete;
  ~TempBuild() {
    if (fd_ < 0) return;
    // Removed while still locked, so no sweeper ever takes it for abandoned.
    remove_with_sidecars(path_);
    ::close(fd_);
    std::lock_guard lock(building_mutex());
    building().erase(path_.string());
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  TempBuild() = default;
  std::filesystem::path path_;
  int fd_ = -1;
};

bool is_hex_code(std::string_view text) {
  return text.size() == kTempCodeLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool older_than_grace(const struct stat& st) {
  const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - modified > kTempGrace;
}

// Removes the temporaries (and logs) of `path` that crashed creators left:
// only names of exactly our pattern, only when nobody holds their lock and
// they are past the grace period. Best effort: whatever cannot be removed
// stays for the next time.
void sweep_abandoned_temps(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  const std::string prefix = "." + path.filename().string() + std::string(kTempInfix);
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  std::vector<std::filesystem::path> bases, orphans;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = std::string_view(name).substr(prefix.size());
    if (is_hex_code(rest)) {
      bases.push_back(it->path());
      continue;
    }
    for (std::string_view sidecar : kSidecars) {
      if (rest.ends_with(sidecar) && is_hex_code(rest.substr(0, rest.size() - sidecar.size()))) {
        orphans.push_back(it->path());
      }
    }
  }
  for (const auto& base : bases) {
    {
      std::lock_guard lock(building_mutex());
      if (building().contains(base.string())) continue;
    }
    struct stat before {};
    if (::lstat(base.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || !older_than_grace(before))
      continue;
    const int fd = ::open(base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat locked {};
    struct stat now {};
    // Still the same file once locked: removal goes by name.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 &&
        ::lstat(base.c_str(), &now) == 0 && locked.st_ino == now.st_ino && locked.st_dev == now.st_dev) {
      remove_with_sidecars(base);
    }
    ::close(fd);
  }
  // Logs whose database is gone: a crash between removing the one and the others.
  for (const auto& orphan : orphans) {
    std::string base = orphan.string();
    for (std::string_view sidecar : kSidecars) {
      if (base.ends_with(sidecar)) {
        base.resize(base.size() - sidecar.size());
        break;
      }
    }
    struct stat st {};
    if (::lstat(base.c_str(), &st) == 0) continue;
    if (::lstat(orphan.c_str(), &st) == 0 && S_ISREG(st.st_mode) && older_than_grace(st)) {
      std::filesystem::remove(orphan, ec);
    }
  }
}

// Writes the schema and rows in one transaction on a database that may
// already hold a repository: then the config rows fail and it is rolled back.
Result<void> create_in_place(const std::filesystem::path& path, const PoolSettings& settings) {
  auto db = Database::create(path, settings);
  if (!db) return std::unexpected(std::move(db.error()));
  auto tx = Transaction::begin(*db);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = create_schema_and_rows(tx->connection().handle()); !r) return r;
  return tx->commit();
}

}  // namespace

Result<Repository> Repository::init(const std::filesystem::path& path, const PoolSettings& settings) {
  if (auto r = create(
          path, [](const Repository&) -> Result<void> { return {}; }, settings);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return open(path, settings);
}

Result<void> Repository::create(const std::filesystem::path& path,
                                const std::function<Result<void>(const Repository&)>& fill,
                                const PoolSettings& settings) {
  // Every repository names its artifacts by digest: without one, refuse
  // before anything is written.
  if (auto ready = digests_ready(); !ready) return std::unexpected(std::move(ready.error()));
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    // Something is there already: try in place, where the config rows fail
    // and the transaction leaves the file as it was. Its mode is kept.
    PoolSettings keep = settings;
    keep.write_ahead_log = false;
    if (auto r = create_in_place(path, keep); !r) return r;
    auto repo = open(path, keep);
    if (!repo) return std::unexpected(std::move(repo.error()));
    return fill(*repo);
  }

  // Built whole under a name no reader looks for, made durable, then linked
  // into place: a crash at any moment leaves either nothing at `path` or the
  // finished repository (and perhaps an abandoned temporary, swept later).
  // link() never replaces an entry that appeared meanwhile (another creator
  // won the race).
  sweep_abandoned_temps(path);
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::optional<TempBuild> temp_build;
  if (auto begun = TempBuild::begin(path); begun) {
    temp_build.emplace(std::move(*begun));
  } else {
    return std::unexpected(std::move(begun.error()));
  }
  const std::filesystem::path temp = temp_build->path();
  auto built = [&]() -> Result<void> {
    if (auto r = create_in_place(temp, settings); !r) return r;
    {
      auto db = Database::open_rw(temp, settings);
      if (!db) return std::unexpected(std::move(db.error()));
      const Repository repo(std::move(*db));
      if (auto r = fill(repo); !r) return r;
      // Everything must be in the file itself before it is linked into
      // place: its log stays behind under the temporary name. A checkpoint
      // that fails (a full disk) fails the creation.
      auto conn = repo.database().checkout();
      if (!conn) return std::unexpected(std::move(conn.error()));
      auto checkpoint = conn->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
      auto row = checkpoint->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row && checkpoint->column_int64(0) != 0) {
        return std::unexpected(
            VornCaldrexError::database(SQLITE_BUSY, "checkpoint of a new repository was blocked"));
      }
    }
    std::error_code size_ec;
    if (const auto log_size = std::filesystem::file_size(temp.string() + "-wal", size_ec);
        !size_ec && log_size > 0) {
      return std::unexpected(VornCaldrexError::io(std::make_error_code(std::errc::io_error)));
    }
    return sync_path(temp, O_RDONLY);
  }();
  if (!built) return built;
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (err == EEXIST) {
      // Lost the race: report what creating over the winner's file reports.
      PoolSettings keep = settings;
      keep.write_ahead_log = false;
      if (auto r = create_in_place(path, keep); !r) return r;
      return {};
    }
    return std::unexpected(VornCaldrexError::io({err, std::system_category()}));
  }
  temp_build.reset();  // removes the temporary while still holding its lock
  return sync_path(folder, O_RDONLY | O_DIRECTORY);
}

Result<Repository> Repository::open(const std::filesystem::path& path, const PoolSettings& settings) {
  if (auto ready = digests_ready(); !ready) return std::unexpected(std::move(ready.error()));
  sweep_abandoned_temps(path);
  auto db = Database::open_rw(path, settings);
  if (!db) return std::unexpected(std::move(db.error()));
  return Repository(std::move(*db));
}

Result<Repository> Repository::open_readonly(const std::filesystem::path& path,
                                             const PoolSettings& settings) {
  // The digests are loaded by the first read that checks a content against
  // its name: a reader of the index alone (a log, the branches) never pays
  // for loading them.
  auto db = Database::open_readonly(path, settings);
  if (!db) return std::unexpected(std::move(db.error()));
  if (auto r = check_repository_tables(*db); !r) return std::unexpected(std::move(r.error()));
  return Repository(std::move(*db));
}

Result<std::string> Repository::read_artifact(std::string_view hash) const {
  return read_artifact(hash, std::numeric_limits<std::uint64_t>::max());
}

namespace {

// What read_artifact_unchecked reads, on a connection the caller holds.
Result<Repository::Unchecked> read_unchecked_on(Connection& conn, std::string_view hash,
                                                std::uint64_t max_size, bool fingerprint) {
  auto rid = rid_by_hash(conn, hash);
  if (!rid) return std::unexpected(std::move(rid.error()));
  // The size first, so an oversized artifact is refused before its
  // content is even read from the file. typeof() looks at the column's
  // type alone, where IS NULL would gather a large value's pages.
  auto head = conn.cached("SELECT uuid, size, typeof(content) = 'null' FROM blob WHERE rid = ?1");
  if (!head) return std::unexpected(std::move(head.error()));
  auto row = head->bind(1, *rid).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
  std::string uuid(head->column_text(0));
  const std::int64_t size = head->column_int64(1);
  if (head->column_int64(2) != 0) {
    return std::unexpected(VornCaldrexError::artifact_not_found(uuid + " (no content stored)"));
  }
  if (size < 0 || static_cast<std::uint64_t>(size) > max_size) {
    return std::unexpected(VornCaldrexError::too_large("artifact " + uuid + " holds " + std::to_string(size) +
                                                       " bytes, more than the " + std::to_string(max_size) +
                                                       " allowed"));
  }
  auto stmt = conn.cached("SELECT content FROM blob WHERE rid = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  row = stmt->bind(1, *rid).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
  // Inflated from SQLite's own copy of the value, valid until the
  // statement moves on: a large value is not copied once more first.
  const std::string_view stored = stmt->column_blob(0);
  std::string stored_sha256 = fingerprint ? sha256_hex(stored) : std::string();
  auto content = artifact::decompress(stored);
  if (!content) return std::unexpected(std::move(content.error()));
  if (static_cast<std::int64_t>(content->size()) != size) {
    return std::unexpected(VornCaldrexError::decompression("artifact " + uuid + " holds " +
                                                           std::to_string(content->size()) +
                                                           " bytes, its row states " + std::to_string(size)));
  }
  return Repository::Unchecked{std::move(uuid), std::move(*content), std::move(stored_sha256)};
}

// read_artifact's check of a content against its name.
Result<std::string> checked(Result<Repository::Unchecked> read) {
  if (!read) return std::unexpected(std::move(read.error()));
  if (auto got = sha3_256_hex(read->content); got != read->name) {
    return std::unexpected(VornCaldrexError::hash_mismatch(std::move(read->name), std::move(got)));
  }
  return std::move(read->content);
}

}  // namespace

Result<std::string> Repository::read_artifact(std::string_view hash, std::uint64_t max_size) const {
  if (auto ready = digests_ready(); !ready) return std::unexpected(std::move(ready.error()));
  return checked(read_artifact_unchecked(hash, max_size));
}

Result<Repository::Unchecked> Repository::read_artifact_unchecked(std::string_view hash,
                                                                  std::uint64_t max_size,
                                                                  bool fingerprint) const {
  auto conn = db_.checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  return read_unchecked_on(*conn, hash, max_size, fingerprint);
}

Result<ArtifactReader> Repository::artifact_reader() const {
  auto conn = db_.checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto held = std::make_unique<Connection>(std::move(*conn));
  auto snapshot = ReadSnapshot::begin(*held);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return ArtifactReader(std::move(held), std::move(*snapshot));
}

Result<std::string> ArtifactReader::read_artifact(std::string_view hash) {
  if (auto ready = digests_ready(); !ready) return std::unexpected(std::move(ready.error()));
  return checked(read_unchecked_on(*conn_, hash, std::numeric_limits<std::uint64_t>::max(), false));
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
