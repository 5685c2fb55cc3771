// The error of every fallible repository operation: a closed set of kinds,
// each with a fixed text form. Plain value; safe to copy and pass between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace vorn::core {

// Kinds in their fixed order; the text form of each is given by message().
enum class ErrorKind : std::uint8_t {
  Database,          // "Database error: {0}"
  Pool,              // "Connection pool error: {0}"
  Io,                // "IO error: {0}"
  ArtifactNotFound,  // "Artifact not found: {0}"
  InvalidArtifact,   // "Invalid artifact format: {0}"
  Decompression,     // "Decompression failed: {0}"
  Delta,             // "Delta application failed: {0}"
  HashMismatch,      // "Hash mismatch: expected {expected}, got {got}"
  NotARepository,    // "Not a vorn_caldrex repository"
  AmbiguousHash,     // "Ambiguous hash prefix: {0}"
  Sync,              // "Sync error: {0}"
  TooLarge,          // "Content too large: {0}"
};

class VornCaldrexError {
 public:
  // An SQLite failure: its result code and the engine's own message, kept unchanged.
  static VornCaldrexError database(int sqlite_code, std::string text);
  static VornCaldrexError pool(std::string sentence);
  static VornCaldrexError io(std::error_code code);
  static VornCaldrexError artifact_not_found(std::string hash);
  static VornCaldrexError invalid_artifact(std::string text);
  static VornCaldrexError decompression(std::string text);
  static VornCaldrexError delta(std::string text);
  static VornCaldrexError hash_mismatch(std::string expected, std::string got);
  static VornCaldrexError not_a_repository();
  static VornCaldrexError ambiguous_hash(std::string prefix);
  static VornCaldrexError sync(std::string text);
  static VornCaldrexError too_large(std::string text);

  ErrorKind kind() const noexcept { return kind_; }
  // The payload's text; for HashMismatch the expected hash.
  const std::string& detail() const noexcept { return detail_; }
  // For HashMismatch: the hash that was found.
  const std::string& got() const noexcept { return got_; }
  // For Database: SQLite's (extended) result code; 0 otherwise.
  int sqlite_code() const noexcept { return sqlite_code_; }
  // For Io: the operating-system error.
  std::error_code io_code() const noexcept { return io_code_; }

  // The text form, e.g. "Artifact not found: abc".
  std::string message() const;

  friend bool operator==(const VornCaldrexError&, const VornCaldrexError&) = default;

 private:
  VornCaldrexError(ErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  ErrorKind kind_;
  std::string detail_;
  std::string got_;
  int sqlite_code_ = 0;
  std::error_code io_code_;
};

template <typename T>
using Result = std::expected<T, VornCaldrexError>;

}  // namespace vorn::core
