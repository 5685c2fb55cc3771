// Database: a repository's SQLite file behind a small pool of connections.
// Every operation checks a connection out, runs its statements and gives it
// back; a Transaction keeps its connection from BEGIN to COMMIT, so its rows
// are seen by nobody else before the commit and nothing else runs inside it.
// Rewritable files are switched to write-ahead logging, so readers on other
// connections (and processes) see the last commit while a writer works.
// A Database may be shared between threads; a Connection or Transaction
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn::core::repo {

struct PoolSettings {
  std::chrono::milliseconds busy_timeout{5000};
  // How long a checkout (and the first open of the connection) may wait.
  std::chrono::milliseconds checkout_timeout{30000};
  // An idle connection older than these is closed and opened anew at the next
  // checkout, unless a transaction is open on it.
  std::chrono::seconds idle_timeout{600};
  std::chrono::seconds max_lifetime{1800};
  // Connections open at most at once; one writer and several readers.
  std::size_t max_connections = 4;
  // Read-write connections put the file into write-ahead-log mode (kept in
  // the file). Off only to measure or test the rollback-journal mode.
  bool write_ahead_log = true;
  // Sync every commit to disk (SQLite's synchronous=FULL, its default). Off
  // only for bulk building of throw-away repositories (benchmark fixtures):
  // a crash may then lose or corrupt what was written.
  bool durable = true;
};

namespace detail {
struct PooledConnection;
class Pool;

// Lets maps keyed by std::string be searched with a string_view, without
// building a string per lookup.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// One prepared statement, either owned or borrowed from the connection's
// statement cache (returned to it, reset, when this object dies). A failed
// bind is remembered and reported by the next step().
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind_text(int index, std::string_view value);
  Statement& bind_blob(int index, std::string_view value);
  Statement& bind_null(int index);

  // Advances to the next row: true when a row is available, false when done.
  [[nodiscard]] Result<bool> step();
  // Steps until done, for statements that return no rows, then resets so the
  // statement can be bound and run again.
  [[nodiscard]] Result<void> run();
  // Makes the statement ready to run again; bindings are kept.
  Statement& reset();

  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string_view column_text(int index) const;
  std::string_view column_blob(int index) const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, detail::PooledConnection* cache_owner, std::string key);

  sqlite3_stmt* stmt_;
  detail::PooledConnection* cache_owner_;  // null when the statement is owned
  std::string key_;
  int bind_rc_ = 0;
};

// The connection while it is checked out; given back when this object dies.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // A freshly prepared statement.
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use.
  [[nodiscard]] Result<Statement> cached(std::string_view sql);
  // Runs one or more statements without parameters.
  [[nodiscard]] Result<void> execute(const std::string& sql);
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const;

 private:
  friend class detail::Pool;
  Connection(detail::Pool* pool, detail::PooledConnection* conn) : pool_(pool), conn_(conn) {}

  detail::Pool* pool_;
  detail::PooledConnection* conn_;
};

// One read transaction on a checked-out connection, from begin() until
// this object dies: the statements run meanwhile see one state of the
// repository, and SQLite takes its locks once rather than around each of
// them. A connection given back with the transaction still open (its end
// failed) is closed by the pool, never reused.
class ReadSnapshot {
 public:
  [[nodiscard]] static Result<ReadSnapshot> begin(Connection& conn);
  ReadSnapshot(ReadSnapshot&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot();

 private:
  explicit ReadSnapshot(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// The rid of the artifact named by `hash` or a unique prefix of it, looked up
// on `conn`: ArtifactNotFound, AmbiguousHash.
[[nodiscard]] Result<std::int64_t> rid_by_hash(Connection& conn, std::string_view hash);

// Turns SQLite's last error on `db` into a Database error with its text unchanged.
VornCaldrexError from_sqlite(sqlite3* db, int rc);
// The Database error of a query that had to return a row and returned none.
VornCaldrexError no_rows_error();

class Database {
 public:
  // Opens an existing repository file for reading and writing. The file is
  // never created: when the connection cannot be opened within the checkout
  // timeout this fails with Pool "Failed to create connection pool: ...".
  [[nodiscard]] static Result<Database> open_rw(const std::filesystem::path& path,
                                                const PoolSettings& settings = {});
  // Opens `path` for reading and writing, creating an empty database file
  // when there is none (used to build a new repository).
  [[nodiscard]] static Result<Database> create(const std::filesystem::path& path,
                                               const PoolSettings& settings = {});
  // Opens an existing file read-only, trying once.
  [[nodiscard]] static Result<Database> open_readonly(const std::filesystem::path& path,
                                                      const PoolSettings& settings = {});

  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Waits up to the checkout timeout; Pool "Failed to get connection from pool: ...".
  [[nodiscard]] Result<Connection> checkout() const;

  // The file the connections open.
  const std::string& path() const;
  // How many connections may be checked out at once.
  std::size_t max_connections() const;

  // Closes the connections nobody has checked out.
  void close_idle() const;

  // The rid of the artifact named `hash`, or of the one artifact whose name
  // starts with it (hex digits, any case). ArtifactNotFound / AmbiguousHash
  // carry `hash` as given.
  [[nodiscard]] Result<std::int64_t> get_rid_by_hash(std::string_view hash) const;
  [[nodiscard]] Result<std::int64_t> get_or_create_tag(std::string_view name) const;
  [[nodiscard]] Result<void> insert_tagxref(std::int64_t tagid, std::int64_t tagtype, std::int64_t rid,
                                            std::optional<std::string_view> value, double mtime) const;
  [[nodiscard]] Result<void> insert_leaf(std::int64_t rid) const;
  [[nodiscard]] Result<void> insert_plink(std::int64_t pid, std::int64_t cid, double mtime) const;
  [[nodiscard]] Result<std::unordered_map<std::string, std::int64_t>> get_or_create_filenames(
      std::span<const std::string_view> names) const;
  // Each link is (fid, fnid).
  [[nodiscard]] Result<void> insert_mlinks(
      std::int64_t mid, std::span<const std::pair<std::int64_t, std::int64_t>> links) const;
  // The branch recorded on check-in `rid`; "trunk" when there is none or it
  // cannot be read. Fails only when no connection can be checked out.
  [[nodiscard]] Result<std::string> get_checkin_branch(std::int64_t rid) const;

 private:
  explicit Database(std::unique_ptr<detail::Pool> pool);

  std::unique_ptr<detail::Pool> pool_;
};

// One write transaction: a connection checked out with BEGIN IMMEDIATE (the
// write lock, waited for up to the busy timeout) and held until commit() or
// rollback(); dropped while open, it rolls back. The index operations below
// are the Database's, run on this transaction's connection.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(const Database& db);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() { return *conn_; }
  // COMMIT. When it fails the transaction is rolled back and COMMIT's error returned.
  [[nodiscard]] Result<void> commit();
  [[nodiscard]] Result<void> rollback();

  [[nodiscard]] Result<std::int64_t> get_rid_by_hash(std::string_view hash) const;
  [[nodiscard]] Result<std::int64_t> get_or_create_tag(std::string_view name) const;
  [[nodiscard]] Result<void> insert_tagxref(std::int64_t tagid, std::int64_t tagtype, std::int64_t rid,
                                            std::optional<std::string_view> value, double mtime) const;
  [[nodiscard]] Result<void> insert_leaf(std::int64_t rid) const;
  [[nodiscard]] Result<void> insert_plink(std::int64_t pid, std::int64_t cid, double mtime) const;
  [[nodiscard]] Result<std::unordered_map<std::string, std::int64_t>> get_or_create_filenames(
      std::span<const std::string_view> names) const;
  [[nodiscard]] Result<void> insert_mlinks(
      std::int64_t mid, std::span<const std::pair<std::int64_t, std::int64_t>> links) const;
  [[nodiscard]] Result<std::string> get_checkin_branch(std::int64_t rid) const;

 private:
  explicit Transaction(Connection conn);

  std::optional<Connection> conn_;
  bool open_ = false;
};

}  // namespace vorn::core::repo
