/*
 * Builds, writes and reads the small TOML record kept for a repository, and reports every failure
 * as a MetadataError of one of three kinds rather than as an exception. to_toml turns the record
 * into one quoted key = value line per present field. write_metadata sends that text through a
 * temporary file, fsync and rename, so the target is replaced whole. read_metadata parses with
 * toml11 and turns anything it throws into a one-line Parse error. format_rfc3339_utc supplies the
 * creation time that create stamps on a new record.
 */
#include "vorn/core/repo/metadata.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <toml.hpp>

namespace vorn::core::repo {

// The std::error_code is kept beside its message, so a caller can test io_code() against a
// particular errno instead of matching text.
MetadataError MetadataError::io(std::error_code code) {
  MetadataError e(MetadataErrorKind::Io, code.message());
  e.io_code_ = code;
  return e;
}

MetadataError MetadataError::parse(std::string text) { return {MetadataErrorKind::Parse, std::move(text)}; }

MetadataError MetadataError::serialize(std::string text) {
  return {MetadataErrorKind::Serialize, std::move(text)};
}

// The switch covers all three kinds; the bare return after it is reached only for a value outside
// the enum.
std::string MetadataError::message() const {
  switch (kind_) {
    case MetadataErrorKind::Io: return "io error: " + detail_;
    case MetadataErrorKind::Parse: return "toml parse error: " + detail_;
    case MetadataErrorKind::Serialize: return "toml serialize error: " + detail_;
  }
  return detail_;
}

std::string format_rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // floor rounds toward negative infinity, so the remainder lies in [0, 1e9) even for times before
  // the epoch.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Chooses the shortest exact fraction: 5'000'000 ns prints ".005", 5'000 ns prints ".000005" and
  // 5 ns prints ".000000005"; 123'400'000 ns is not a whole number of milliseconds but is of
  // microseconds, so it prints ".123400".
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    n += std::snprintf(text + n, sizeof text - n, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    n += std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else if (nanos != 0) {
    n += std::snprintf(text + n, sizeof text - n, ".%09lld", static_cast<long long>(nanos));
  }
  std::snprintf(text + n, sizeof text - n, "+00:00");
  return text;
}

RepoMetadata RepoMetadata::create(std::string name) {
  RepoMetadata m;
  m.name = std::move(name);
  m.created_at = format_rfc3339_utc(std::chrono::system_clock::now());
  return m;
}

std::expected<std::string, MetadataError> to_toml(const RepoMetadata& metadata) {
  try {
    std::string text;
    auto line = [&](const std::string& key, const std::string& value) {
      // format_key and format quote and escape the key and the value as TOML needs them; SIZE_MAX
      // is the line-width limit, so no value is split across lines.
      text += toml::format_key(key) + " = " + toml::format(toml::value(value), SIZE_MAX) + "\n";
    };
    line("name", metadata.name);
    // An absent optional writes no line at all, so read_metadata finds no key there and gives
    // nullopt back.
    if (metadata.description) line("description", *metadata.description);
    if (metadata.owner) line("owner", *metadata.owner);
    if (metadata.created_at) line("created_at", *metadata.created_at);
    line("default_branch", metadata.default_branch);
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(MetadataError::serialize(e.what()));
  }
}

std::expected<void, MetadataError> write_metadata(const std::filesystem::path& path,
                                                  const RepoMetadata& metadata) {
  auto text = to_toml(metadata);
  if (!text) return std::unexpected(std::move(text.error()));
  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(MetadataError::io(ec));
  }
  // Written under a temporary name beside it, synced, then renamed over
  // `path`: a reader (or a crash, or a full disk) sees the old file or the
  // whole new one, never a truncated one.
  const std::filesystem::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
  // Must run straight after the failing call, before close or unlink can overwrite errno; this is
  // why each error path below takes ec before it unlinks.
  const auto io_error = [] { return std::error_code(errno, std::system_category()); };
  // The pid in the temporary name keeps two processes writing the same path from sharing one
  // temporary file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(MetadataError::io(io_error()));
  // Closes and removes the temporary file, so a failed write leaves nothing beside the target.
  auto fail = [&](std::error_code ec) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(MetadataError::io(ec));
  };
  std::string_view rest = *text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // write may be interrupted by a signal or may write only part of the text; the loop retries
    // and carries on from the first unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(io_error());
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is synced before the rename, so a crash after the rename cannot expose a name that
  // points at unwritten blocks.
  if (::fsync(fd) != 0) return fail(io_error());
  if (::close(fd) != 0) {
    const auto ec = io_error();
    ::unlink(temp.c_str());
    return std::unexpected(MetadataError::io(ec));
  }
  // The temporary file lives in the same directory, so rename replaces the target in one step on
  // the same filesystem.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const auto ec = io_error();
    ::unlink(temp.c_str());
    return std::unexpected(MetadataError::io(ec));
  }
  // Syncing the directory makes the rename itself durable. Its failure is ignored, because the new
  // file is already in place.
  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

namespace {

// toml11 explains errors over several lines; keep the first, and the line
// number when the error has one.
std::string one_line(const std::exception& e) {
  std::string text = e.what();
  // Only the first line of toml11's message is kept, with its "[error] " prefix removed.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (text.starts_with("[error] ")) text.erase(0, 8);
  // Only toml::exception carries a source location; any other exception keeps just its first line.
  if (const auto* located = dynamic_cast<const toml::exception*>(&e)) {
    if (const auto line = located->location().line(); line > 0)
      text += " (line " + std::to_string(line) + ")";
  }
  return text;
}

}  // namespace

std::expected<RepoMetadata, MetadataError> read_metadata(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The reported code is errno as the failed open left it.
  if (!in) return std::unexpected(MetadataError::io({errno, std::system_category()}));
  try {
    const auto doc = toml::parse(in, path.string());
    auto optional = [&](const char* key) -> std::optional<std::string> {
      // A missing optional key gives nullopt; a present key whose value is not a string throws and
      // becomes a Parse error.
      if (!doc.contains(key)) return std::nullopt;
      return toml::find<std::string>(doc, key);
    };
    RepoMetadata m;
    // A missing required key throws, and the catch below turns it into a Parse error.
    m.name = toml::find<std::string>(doc, "name");
    m.description = optional("description");
    m.owner = optional("owner");
    m.created_at = optional("created_at");
    m.default_branch = toml::find<std::string>(doc, "default_branch");
    return m;
  } catch (const std::exception& e) {
    return std::unexpected(MetadataError::parse(one_line(e)));
  }
}

}  // namespace vorn::core::repo
