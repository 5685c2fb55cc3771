// Fixtures shared by the core's tests: a temporary directory, a raw SQLite
// reader that does not go through the library, and a zlib inflater, so that
// what the library writes is checked by code that did not write it.
#pragma once

#include <sqlite3.h>
#include <zlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace vorn::core::testing {

using vorn::testing::TempDir;

using Row = std::vector<std::string>;

// Runs `sql` on its own read-only connection; every value as text, NULL as "NULL".
inline std::vector<Row> query(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string err = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(err + " in: " + sql);
  }
  std::vector<Row> rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
        row.emplace_back("NULL");
      } else {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        row.emplace_back(p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt, i)));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Runs `sql` on its own read-write connection, for tests that damage or
// rearrange what the library wrote.
inline void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path.string());
  }
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string text = err != nullptr ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error(text + " in: " + sql);
}

inline std::string query_one(const std::filesystem::path& db_path, const std::string& sql) {
  auto rows = query(db_path, sql);
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("expected one value from: " + sql);
  return rows[0][0];
}

// Inflates a stored blob with zlib: checks the 4-byte prefix against the result.
inline std::string inflate_stored(const std::string& stored) {
  if (stored.empty()) return {};
  if (stored.size() < 4) throw std::runtime_error("stored form too short");
  const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
  const uLongf expected = (uLongf{p[0]} << 24) | (uLongf{p[1]} << 16) | (uLongf{p[2]} << 8) | uLongf{p[3]};
  std::string out(expected, '\0');
  uLongf out_len = expected;
  uLong in_len = stored.size() - 4;
  if (uncompress2(reinterpret_cast<Bytef*>(out.data()), &out_len, p + 4, &in_len) != Z_OK ||
      out_len != expected || in_len != stored.size() - 4) {
    throw std::runtime_error("zlib could not inflate the stored form");
  }
  return out;
}

}  // namespace vorn::core::testing
