// RepoMetadata: the small human-readable record kept beside a repository
// database as repo.toml (name, description, owner, creation time, default
// branch), with its writer and reader. Plain values and free functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace vorn::core::repo {

enum class MetadataErrorKind : std::uint8_t {
  Io,         // "io error: {0}"
  Parse,      // "toml parse error: {0}"
  Serialize,  // "toml serialize error: {0}"
};

class MetadataError {
 public:
  static MetadataError io(std::error_code code);
  static MetadataError parse(std::string text);
  static MetadataError serialize(std::string text);

  MetadataErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  std::error_code io_code() const noexcept { return io_code_; }
  std::string message() const;

 private:
  MetadataError(MetadataErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  MetadataErrorKind kind_;
  std::string detail_;
  std::error_code io_code_;
};

struct RepoMetadata {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> created_at;  // RFC 3339, UTC
  std::string default_branch = "trunk";

  // A record named `name`, created now, on the branch "trunk".
  static RepoMetadata create(std::string name);

  friend bool operator==(const RepoMetadata&, const RepoMetadata&) = default;
};

// `t` as RFC 3339 in UTC with a +00:00 offset; the fraction of a second has
// 3, 6 or 9 digits, the fewest that show it exactly, and is left out when zero.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point t);

// The TOML text of the record: one `key = "value"` line per present field,
// in field order.
[[nodiscard]] std::expected<std::string, MetadataError> to_toml(const RepoMetadata& metadata);

// Writes the record to `path`, creating missing parent directories. The file
// appears whole or not at all: it is written and synced under a temporary
// name in the same folder, then renamed into place.
[[nodiscard]] std::expected<void, MetadataError> write_metadata(const std::filesystem::path& path,
                                                                const RepoMetadata& metadata);

// Reads a repo.toml back. `name` and `default_branch` are required; the other
// keys are optional; unknown keys are ignored. Parse for malformed files.
[[nodiscard]] std::expected<RepoMetadata, MetadataError> read_metadata(const std::filesystem::path& path);

}  // namespace vorn::core::repo
