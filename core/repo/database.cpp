#include "vorn/core/repo/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorn::core::repo {

using Clock = std::chrono::steady_clock;

namespace detail {

struct PooledConnection {
  sqlite3* db = nullptr;
  // Statements run once per file of a commit; prepared once per connection.
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache;
  Clock::time_point opened = Clock::now();
  Clock::time_point last_used = opened;

  PooledConnection() = default;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection() {
    for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
  }
};

// Opens one connection with the given flags, busy timeout and foreign keys on.
// The error text is SQLite's own message.
std::expected<std::unique_ptr<PooledConnection>, VornCaldrexError> connect(const std::string& path, int flags,
                                                                           const PoolSettings& settings) {
  auto conn = std::make_unique<PooledConnection>();
  const int rc = sqlite3_open_v2(path.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    if (conn->db == nullptr) return std::unexpected(VornCaldrexError::database(rc, sqlite3_errstr(rc)));
    return std::unexpected(from_sqlite(conn->db, rc));
  }
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, static_cast<int>(settings.busy_timeout.count()));
  int enabled = 0;
  sqlite3_db_config(conn->db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled);
  if (!settings.durable) sqlite3_exec(conn->db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  // SQLite's default 2 MB page cache is smaller than a large check-in's
  // indexes: past it every insert re-reads index pages and spills dirty ones
  // to the log mid-transaction, so the cost per row grows with the
  // repository. The cache only takes what is used, up to this.
  sqlite3_exec(conn->db, "PRAGMA cache_size=-32768", nullptr, nullptr, nullptr);
  // A large transaction's pages are written to the log as it goes, once this
  // many are held, instead of all of them at its commit: a check-in's blob
  // pages are not touched again once full, and writing them while its files
  // are still compressed keeps the end of the commit short.
  sqlite3_exec(conn->db, "PRAGMA cache_spill=1024", nullptr, nullptr, nullptr);
  if (settings.write_ahead_log && (flags & SQLITE_OPEN_READWRITE) != 0) {
    // Persistent in the file once set; a no-op on later connections.
    if (const int wal = sqlite3_exec(conn->db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        wal != SQLITE_OK) {
      return std::unexpected(from_sqlite(conn->db, wal));
    }
  }
  return conn;
}

// A pool of up to max_connections connections, opened on demand. A
// connection is checked out by one caller at a time; when all are out,
// others wait on the condition variable. A connection given back inside a
// transaction (a ROLLBACK that failed) is closed rather than reused, so no
// caller ever inherits another's transaction.
class Pool {
 public:
  Pool(std::string path, int flags, const PoolSettings& settings)
      : path_(std::move(path)), flags_(flags), settings_(settings) {}

  const std::string& path() const { return path_; }
  std::size_t max_connections() const { return std::max<std::size_t>(1, settings_.max_connections); }

  // The text on failure is the pool's error: "timed out waiting for
  // connection", with ": " and the last connection error when there was one.
  std::expected<Connection, std::string> acquire() {
    const auto deadline = Clock::now() + settings_.checkout_timeout;
    const std::size_t max = max_connections();
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !idle_.empty() || open_ < max; })) {
      return std::unexpected(timeout_text());
    }
    std::unique_ptr<PooledConnection> conn;
    if (!idle_.empty()) {
      conn = std::move(idle_.back());
      idle_.pop_back();
      const auto now = Clock::now();
      if (now - conn->last_used > settings_.idle_timeout || now - conn->opened > settings_.max_lifetime) {
        conn.reset();
        --open_;
      }
    }
    if (!conn) {
      ++open_;  // reserved while this caller opens it
      auto backoff = std::chrono::milliseconds(10);
      for (;;) {
        lock.unlock();
        auto opened = connect(path_, flags_, settings_);
        lock.lock();
        if (opened) {
          conn = std::move(*opened);
          break;
        }
        last_error_ = opened.error().detail();
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          --open_;
          cv_.notify_one();
          return std::unexpected(timeout_text());
        }
        lock.unlock();
        std::this_thread::sleep_for(std::min<Clock::duration>(backoff, left));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        lock.lock();
      }
    }
    PooledConnection* raw = conn.release();
    return Connection(this, raw);
  }

  void release(PooledConnection* raw) {
    std::unique_ptr<PooledConnection> conn(raw);
    {
      std::lock_guard lock(mu_);
      if (sqlite3_get_autocommit(conn->db) == 0) {
        --open_;  // closing it rolls the transaction back
      } else {
        conn->last_used = Clock::now();
        idle_.push_back(std::move(conn));
      }
    }
    cv_.notify_one();
  }

  // Takes a connection opened already (the probe that checked the path) as
  // the first idle one, so opening a database costs one connection, not two.
  void adopt(std::unique_ptr<PooledConnection> conn) {
    std::lock_guard lock(mu_);
    ++open_;
    idle_.push_back(std::move(conn));
  }

  // Closes the idle connections now (a repository being moved into place
  // must have no file handle left behind).
  void close_idle() {
    std::lock_guard lock(mu_);
    open_ -= idle_.size();
    idle_.clear();
  }

 private:
  std::string timeout_text() const {
    std::string text = "timed out waiting for connection";
    if (!last_error_.empty()) text += ": " + last_error_;
    return text;
  }

  const std::string path_;
  const int flags_;
  const PoolSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<PooledConnection>> idle_;
  std::size_t open_ = 0;  // idle, checked out, or being opened
  std::string last_error_;
};

}  // namespace detail

VornCaldrexError from_sqlite(sqlite3* db, int rc) {
  if (db == nullptr) return VornCaldrexError::database(rc, sqlite3_errstr(rc));
  return VornCaldrexError::database(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
}

VornCaldrexError no_rows_error() {
  return VornCaldrexError::database(SQLITE_NOTFOUND, "Query returned no rows");
}

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, detail::PooledConnection* cache_owner, std::string key)
    : stmt_(stmt), cache_owner_(cache_owner), key_(std::move(key)) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_owner_(other.cache_owner_),
      key_(std::move(other.key_)),
      bind_rc_(other.bind_rc_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cache_owner_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (!cache_owner_->cache.emplace(std::move(key_), stmt_).second) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_text(int index, std::string_view value) {
  if (bind_rc_ == SQLITE_OK) {
    bind_rc_ = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view value) {
  // A null pointer would store NULL instead of an empty blob.
  static constexpr char kEmpty = 0;
  if (bind_rc_ == SQLITE_OK) {
    bind_rc_ = sqlite3_bind_blob64(stmt_, index, value.empty() ? &kEmpty : value.data(), value.size(),
                                   SQLITE_TRANSIENT);
  }
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(from_sqlite(nullptr, bind_rc_));
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(from_sqlite(sqlite3_db_handle(stmt_), rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      reset();
      return std::unexpected(std::move(row.error()));
    }
    if (!*row) {
      reset();
      return {};
    }
  }
}

Statement& Statement::reset() {
  sqlite3_reset(stmt_);
  return *this;
}

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string_view Statement::column_text(int index) const {
  const auto* text = sqlite3_column_text(stmt_, index);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text), n);
}

std::string_view Statement::column_blob(int index) const {
  const void* data = sqlite3_column_blob(stmt_, index);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  return data == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(data), n);
}

int Statement::column_type(int index) const { return sqlite3_column_type(stmt_, index); }

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::exchange(other.conn_, nullptr)) {}

Connection::~Connection() {
  if (pool_ != nullptr) pool_->release(conn_);
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(from_sqlite(conn_->db, rc));
  return Statement(stmt, nullptr, {});
}

Result<Statement> Connection::cached(std::string_view sql) {
  // A cached statement leaves the cache while in use, so two live borrowers
  // of one text each get a statement of their own.
  if (auto it = conn_->cache.find(sql); it != conn_->cache.end()) {
    sqlite3_stmt* stmt = it->second;
    conn_->cache.erase(it);
    return Statement(stmt, conn_, std::string(sql));
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(conn_->db, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(from_sqlite(conn_->db, rc));
  return Statement(stmt, conn_, std::string(sql));
}

Result<void> Connection::execute(const std::string& sql) {
  const int rc = sqlite3_exec(conn_->db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(from_sqlite(conn_->db, rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(conn_->db); }

sqlite3* Connection::handle() const { return conn_->db; }

// ---- Database ----

Database::Database(std::unique_ptr<detail::Pool> pool) : pool_(std::move(pool)) {}
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;
Database::~Database() = default;

Result<Database> Database::open_rw(const std::filesystem::path& path, const PoolSettings& settings) {
  auto pool =
      std::make_unique<detail::Pool>(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, settings);
  if (auto first = pool->acquire(); !first) {
    return std::unexpected(VornCaldrexError::pool("Failed to create connection pool: " + first.error()));
  }
  return Database(std::move(pool));
}

Result<Database> Database::create(const std::filesystem::path& path, const PoolSettings& settings) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  auto probe = detail::connect(path.string(), flags, settings);
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto pool = std::make_unique<detail::Pool>(path.string(), flags, settings);
  pool->adopt(std::move(*probe));
  return Database(std::move(pool));
}

Result<ReadSnapshot> ReadSnapshot::begin(Connection& conn) {
  if (auto r = conn.execute("BEGIN"); !r) return std::unexpected(std::move(r.error()));
  return ReadSnapshot(&conn);
}

ReadSnapshot::~ReadSnapshot() {
  if (conn_ != nullptr) (void)conn_->execute("COMMIT");
}

Result<Database> Database::open_readonly(const std::filesystem::path& path, const PoolSettings& settings) {
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  // Try once, reporting SQLite's own reason, before handing the path to the pool.
  auto probe = detail::connect(path.string(), flags, settings);
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto pool = std::make_unique<detail::Pool>(path.string(), flags, settings);
  pool->adopt(std::move(*probe));
  if (auto first = pool->acquire(); !first) {
    return std::unexpected(VornCaldrexError::pool("Failed to create connection pool: " + first.error()));
  }
  return Database(std::move(pool));
}

const std::string& Database::path() const { return pool_->path(); }

std::size_t Database::max_connections() const { return pool_->max_connections(); }

Result<Connection> Database::checkout() const {
  auto conn = pool_->acquire();
  if (!conn) {
    return std::unexpected(VornCaldrexError::pool("Failed to get connection from pool: " + conn.error()));
  }
  return std::move(*conn);
}

void Database::close_idle() const { pool_->close_idle(); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(const Database& db) {
  auto conn = db.checkout();
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto r = conn->execute("BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(std::move(*conn));
}

Transaction::Transaction(Connection conn) : conn_(std::move(conn)), open_(true) {}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  // A failed ROLLBACK leaves the transaction open; the pool then closes the
  // connection instead of reusing it, which rolls back all the same.
  if (open_) (void)conn_->execute("ROLLBACK");
}

Result<void> Transaction::commit() {
  open_ = false;
  if (auto r = conn_->execute("COMMIT"); !r) {
    // COMMIT can fail and leave the transaction open (SQLITE_BUSY); end it
    // here so the caller's error is the commit's, not a later surprise.
    if (sqlite3_get_autocommit(conn_->handle()) == 0) (void)conn_->execute("ROLLBACK");
    return r;
  }
  return {};
}

Result<void> Transaction::rollback() {
  open_ = false;
  return conn_->execute("ROLLBACK");
}

namespace {

// Reads column 0 of the first row as an integer; nullopt when there is no
// row. An SQLite failure is reported, never mistaken for "no such row".
Result<std::optional<std::int64_t>> first_int(Connection& conn, std::string_view sql, std::string_view text) {
  auto stmt = conn.cached(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, text);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(stmt->column_int64(0));
}

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

namespace {

Result<std::int64_t> get_rid_by_hash_on(Connection& c, std::string_view hash) {
  Connection* conn = &c;
  auto exact = first_int(*conn, "SELECT rid FROM blob WHERE uuid = ?1", hash);
  if (!exact) return std::unexpected(std::move(exact.error()));
  if (*exact) return **exact;

  // Names are hex digits only; anything else (LIKE's % and _ included) names nothing.
  if (!is_hex(hash)) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
  // Names are stored in lowercase; a range on the uuid index finds the
  // prefix's matches without reading the table.
  std::string lower(hash);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto stmt = conn->cached("SELECT rid FROM blob WHERE uuid >= ?1 AND uuid < ?1 || 'g' LIMIT 2");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, lower);
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(hash)));
  const std::int64_t rid = stmt->column_int64(0);
  auto second = stmt->step();
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second) return std::unexpected(VornCaldrexError::ambiguous_hash(std::string(hash)));
  return rid;
}

Result<std::int64_t> get_or_create_tag_on(Connection& c, std::string_view name) {
  Connection* conn = &c;
  auto found = first_int(*conn, "SELECT tagid FROM tag WHERE tagname = ?1", name);
  if (!found) return std::unexpected(std::move(found.error()));
  if (*found) return **found;
  auto insert = conn->prepare("INSERT INTO tag(tagname) VALUES (?1)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  insert->bind_text(1, name);
  if (auto done = insert->run(); !done) return std::unexpected(std::move(done.error()));
  return conn->last_insert_rowid();
}

Result<void> insert_tagxref_on(Connection& c, std::int64_t tagid, std::int64_t tagtype, std::int64_t rid,
                               std::optional<std::string_view> value, double mtime) {
  Connection* conn = &c;
  auto stmt = conn->prepare(
      "INSERT OR REPLACE INTO tagxref(tagid, tagtype, rid, mtime, value, srcid, origid)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?3, ?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind(1, tagid).bind(2, tagtype).bind(3, rid).bind(4, mtime);
  if (value) {
    stmt->bind_text(5, *value);
  } else {
    stmt->bind_null(5);
  }
  return stmt->run();
}

Result<void> insert_leaf_on(Connection& c, std::int64_t rid) {
  Connection* conn = &c;
  auto stmt = conn->prepare("INSERT OR IGNORE INTO leaf(rid) VALUES (?1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return stmt->bind(1, rid).run();
}

Result<void> insert_plink_on(Connection& c, std::int64_t pid, std::int64_t cid, double mtime) {
  Connection* conn = &c;
  auto link = conn->prepare("INSERT OR IGNORE INTO plink(pid, cid, isprim, mtime) VALUES (?1, ?2, 1, ?3)");
  if (!link) return std::unexpected(std::move(link.error()));
  if (auto r = link->bind(1, pid).bind(2, cid).bind(3, mtime).run(); !r) return r;
  auto unleaf = conn->prepare("DELETE FROM leaf WHERE rid = ?1");
  if (!unleaf) return std::unexpected(std::move(unleaf.error()));
  if (auto r = unleaf->bind(1, pid).run(); !r) return r;
  auto leaf = conn->prepare("INSERT OR IGNORE INTO leaf(rid) VALUES (?1)");
  if (!leaf) return std::unexpected(std::move(leaf.error()));
  return leaf->bind(1, cid).run();
}

Result<std::unordered_map<std::string, std::int64_t>> get_or_create_filenames_on(
    Connection& c, std::span<const std::string_view> names) {
  Connection* conn = &c;
  std::unordered_map<std::string, std::int64_t> fnids;
  fnids.reserve(names.size());
  // A name the insert adds is known by its new rowid; only the names already
  // there are looked up, which for a first check-in is none.
  std::vector<std::string_view> existing;
  {
    auto insert = conn->cached("INSERT OR IGNORE INTO filename(name) VALUES (?1)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (auto name : names) {
      if (auto r = insert->bind_text(1, name).run(); !r) return std::unexpected(std::move(r.error()));
      if (sqlite3_changes(conn->handle()) == 1) {
        fnids.emplace(name, conn->last_insert_rowid());
      } else {
        existing.push_back(name);
      }
    }
  }
  if (existing.empty()) return fnids;
  auto select = conn->cached("SELECT fnid FROM filename WHERE name = ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  for (auto name : existing) {
    auto row = select->bind_text(1, name).step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
      return std::unexpected(no_rows_error());
    }
    fnids.emplace(name, select->column_int64(0));
    select->reset();
  }
  return fnids;
}

Result<void> insert_mlinks_on(Connection& c, std::int64_t mid,
                              std::span<const std::pair<std::int64_t, std::int64_t>> links) {
  Connection* conn = &c;
  auto insert = conn->cached("INSERT INTO mlink(mid, fid, fnid) VALUES (?1, ?2, ?3)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  for (const auto& [fid, fnid] : links) {
    if (auto r = insert->bind(1, mid).bind(2, fid).bind(3, fnid).run(); !r) return r;
  }
  return {};
}

Result<std::string> get_checkin_branch_on(Connection& c, std::int64_t rid) {
  Connection* conn = &c;
  auto stmt = conn->prepare(
      "SELECT value FROM tagxref WHERE rid = ?1 AND tagid IN\n"
      "             (SELECT tagid FROM tag WHERE tagname = 'branch')\n"
      "             ORDER BY mtime DESC LIMIT 1");
  if (!stmt) return std::string("trunk");
  auto row = stmt->bind(1, rid).step();
  if (!row || !*row || stmt->column_type(0) != SQLITE_TEXT) return std::string("trunk");
  return std::string(stmt->column_text(0));
}

}  // namespace

Result<std::int64_t> rid_by_hash(Connection& conn, std::string_view hash) {
  return get_rid_by_hash_on(conn, hash);
}

#define VORN_INDEX_OPS(Owner, CONN)                                                                       \
  Result<std::int64_t> Owner::get_rid_by_hash(std::string_view hash) const {                              \
    CONN;                                                                                                 \
    return get_rid_by_hash_on(conn, hash);                                                                \
  }                                                                                                       \
  Result<std::int64_t> Owner::get_or_create_tag(std::string_view name) const {                            \
    CONN;                                                                                                 \
    return get_or_create_tag_on(conn, name);                                                              \
  }                                                                                                       \
  Result<void> Owner::insert_tagxref(std::int64_t tagid, std::int64_t tagtype, std::int64_t rid,          \
                                     std::optional<std::string_view> value, double mtime) const {         \
    CONN;                                                                                                 \
    return insert_tagxref_on(conn, tagid, tagtype, rid, value, mtime);                                    \
  }                                                                                                       \
  Result<void> Owner::insert_leaf(std::int64_t rid) const {                                               \
    CONN;                                                                                                 \
    return insert_leaf_on(conn, rid);                                                                     \
  }                                                                                                       \
  Result<void> Owner::insert_plink(std::int64_t pid, std::int64_t cid, double mtime) const {              \
    CONN;                                                                                                 \
    return insert_plink_on(conn, pid, cid, mtime);                                                        \
  }                                                                                                       \
  Result<std::unordered_map<std::string, std::int64_t>> Owner::get_or_create_filenames(                   \
      std::span<const std::string_view> names) const {                                                    \
    CONN;                                                                                                 \
    return get_or_create_filenames_on(conn, names);                                                       \
  }                                                                                                       \
  Result<void> Owner::insert_mlinks(std::int64_t mid,                                                     \
                                    std::span<const std::pair<std::int64_t, std::int64_t>> links) const { \
    CONN;                                                                                                 \
    return insert_mlinks_on(conn, mid, links);                                                            \
  }                                                                                                       \
  Result<std::string> Owner::get_checkin_branch(std::int64_t rid) const {                                 \
    CONN;                                                                                                 \
    return get_checkin_branch_on(conn, rid);                                                              \
  }

// On a Database each operation checks a connection out for itself; on a
// Transaction it runs on the transaction's own connection.
VORN_INDEX_OPS(Database, auto checked = checkout();
               if (!checked) return std::unexpected(std::move(checked.error())); Connection& conn = *checked)
VORN_INDEX_OPS(Transaction, Connection& conn = const_cast<Connection&>(*conn_))
#undef VORN_INDEX_OPS

}  // namespace vorn::core::repo
