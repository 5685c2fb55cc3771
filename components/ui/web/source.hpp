// Source: where the web interface gets its data. Page handlers ask a Source
// for plain records (a repository list, a page of the timeline, a check-in, a
// diff...) and never see JSON; RpcSource reads them from the repository
// server's JSON-RPC methods on its Unix socket, over connections it keeps
// open between calls (web/connections.hpp) and opens afresh when the server
// has gone away, so the interface recovers by itself when the server comes
// back. Tests use an in-memory Source.
//
// Awaitable operations run on the caller's executor and never throw. An
// RpcSource may be used by several coroutines of one single-threaded
// executor at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ui {

namespace asio = boost::asio;

enum class SourceErrorKind : std::uint8_t {
  NotFound,     // unknown repository, check-in or file
  BadRequest,   // the server refused the arguments
  Unavailable,  // the server does not answer
  Corrupt,      // the server found damaged data
  TooLarge,     // more than the server hands out in one answer
  Internal,     // anything else, including answers that make no sense
};

struct SourceError {
  SourceErrorKind kind = SourceErrorKind::Internal;
  std::string message;
};

template <typename T>
using SourceResult = std::expected<T, SourceError>;

struct Checkin {
  std::string hash;
  std::string time;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string user;
  std::string comment;
  std::string branch;
  std::vector<std::string> tags;
  std::vector<std::string> parents;  // primary first
};

struct RepoEntry {
  std::string name;
  std::string description;
  std::optional<Checkin> latest;
  std::string error;  // set for a repository the server cannot read
};

struct LogPage {
  std::vector<Checkin> checkins;
  std::optional<std::string> next;  // pass as `after` for the following page
};

struct FileEntry {
  std::string name;
  std::string hash;
  std::uint64_t size = 0;
};

// A check-in and where it sits; its files come from files().
struct CheckinPage {
  Checkin checkin;
  std::vector<std::string> children;
};

struct FileList {
  std::string checkin;
  std::vector<FileEntry> files;  // sorted by name
};

struct FileContent {
  std::string checkin;
  std::string name;
  std::string hash;
  std::uint64_t size = 0;
  bool binary = false;  // the server sent it as base64: not UTF-8 text
  std::string bytes;    // decoded
};

struct HistoryEntry {
  Checkin checkin;
  std::string change;  // "added", "changed" or "removed"
  std::string hash;    // empty when removed
};

struct HistoryPage {
  std::vector<HistoryEntry> entries;
  std::optional<std::string> next;
};

struct Hunk {
  std::int64_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  std::vector<std::string> lines;  // first character ' ', '-', '+' or '\\'
};

struct FileDiff {
  std::string name;
  std::string status;  // "added", "removed" or "changed"
  std::string old_hash, new_hash;
  std::uint64_t old_size = 0, new_size = 0;
  bool binary = false;
  bool too_large = false;
  std::int64_t added = 0, removed = 0;
  std::vector<Hunk> hunks;
};

struct Diff {
  std::string from, to;
  std::vector<FileDiff> files;
  bool truncated = false;
};

struct Branch {
  std::string name;
  std::string tip;
  std::string time;
};

struct Tag {
  std::string name;
  std::string checkin;
  std::string time;
};

struct LogQuery {
  int limit = 50;
  std::optional<std::string> after;
  std::optional<std::string> branch;
};

class Source {
 public:
  virtual ~Source() = default;

  virtual asio::awaitable<SourceResult<std::vector<RepoEntry>>> repositories() = 0;
  virtual asio::awaitable<SourceResult<LogPage>> log(std::string repo, LogQuery query) = 0;
  virtual asio::awaitable<SourceResult<CheckinPage>> checkin(std::string repo, std::string checkin) = 0;
  // The files of `checkin`, or of the latest check-in when it is empty.
  virtual asio::awaitable<SourceResult<FileList>> files(std::string repo, std::string checkin) = 0;
  virtual asio::awaitable<SourceResult<FileContent>> cat(std::string repo, std::string file,
                                                         std::string checkin) = 0;
  virtual asio::awaitable<SourceResult<HistoryPage>> history(std::string repo, std::string file,
                                                             LogQuery query) = 0;
  virtual asio::awaitable<SourceResult<Diff>> diff(std::string repo, std::string from, std::string to) = 0;
  virtual asio::awaitable<SourceResult<std::vector<Branch>>> branches(std::string repo) = 0;
  virtual asio::awaitable<SourceResult<std::vector<Tag>>> tags(std::string repo) = 0;
};

class RpcCalls;  // the connections and the calls in flight (source.cpp)

// The repository server on the Unix socket at `socket_path`. A call made
// while an identical one (same method and parameters) is on its way waits
// for that one's answer rather than asking the server again: pages drawn at
// the same moment share their reads, and what they get is no older than the
// server's answer to a call made a moment earlier.
class RpcSource final : public Source {
 public:
  explicit RpcSource(std::string socket_path);
  ~RpcSource() override;
  RpcSource(const RpcSource&) = delete;
  RpcSource& operator=(const RpcSource&) = delete;

  asio::awaitable<SourceResult<std::vector<RepoEntry>>> repositories() override;
  asio::awaitable<SourceResult<LogPage>> log(std::string repo, LogQuery query) override;
  asio::awaitable<SourceResult<CheckinPage>> checkin(std::string repo, std::string checkin) override;
  asio::awaitable<SourceResult<FileList>> files(std::string repo, std::string checkin) override;
  asio::awaitable<SourceResult<FileContent>> cat(std::string repo, std::string file,
                                                 std::string checkin) override;
  asio::awaitable<SourceResult<HistoryPage>> history(std::string repo, std::string file,
                                                     LogQuery query) override;
  asio::awaitable<SourceResult<Diff>> diff(std::string repo, std::string from, std::string to) override;
  asio::awaitable<SourceResult<std::vector<Branch>>> branches(std::string repo) override;
  asio::awaitable<SourceResult<std::vector<Tag>>> tags(std::string repo) override;

  // Calls that reached the server, and those answered by joining one.
  std::uint64_t sent() const;
  std::uint64_t joined() const;

 private:
  std::unique_ptr<RpcCalls> calls_;
};

// Standard base64 (padding required, no whitespace); nullopt when malformed.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vorn::ui
