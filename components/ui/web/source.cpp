/*
 * Turns each Source request into a JSON-RPC call to the repository server and reads the answer
 * back into the plain records the pages use. Every RpcSource method builds its parameters and goes
 * through RpcCalls::call, which lets identical calls in flight share one answer. That in turn goes
 * through call_server, which encodes the request, posts it over ServerConnections and maps every
 * failure to a SourceError. Answers are read with lenient helpers, so a missing or mistyped member
 * becomes empty. Only a wrong top-level shape, or cat's missing or undecodable content, is
 * reported as malformed. RpcCalls' map and counters carry no lock and rely on the single-threaded
 * executor the header requires.
 */
#include "web/source.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "vorn/openrpc/transport.hpp"
#include "web/connections.hpp"

namespace vorn::ui {
namespace {

using Json = nlohmann::json;
using openrpc::OrderedJson;

// The server's error codes.
constexpr std::int64_t kInvalidParams = -32602;
constexpr std::int64_t kNotFound = -32004;
constexpr std::int64_t kCorrupt = -32005;
constexpr std::int64_t kTooLarge = -32006;
// A whole file of up to 64 MiB arrives as base64 inside JSON.
constexpr std::size_t kMaxAnswer = 96u << 20;

// Socket, timeout and transport failures become Unavailable with the transport's message. Server
// error replies map by code and carry the reply's detail, and any code not listed falls back to
// Internal.
SourceError from_rpc(const openrpc::OpenRpcError& e) {
  using K = openrpc::OpenRpcErrorKind;
  switch (e.kind()) {
    case K::Connection:
    case K::Timeout:
    case K::Transport: return {SourceErrorKind::Unavailable, e.message()};
    case K::Rpc:
      switch (e.code()) {
        case kNotFound: return {SourceErrorKind::NotFound, e.detail()};
        case kInvalidParams: return {SourceErrorKind::BadRequest, e.detail()};
        case kCorrupt: return {SourceErrorKind::Corrupt, e.detail()};
        case kTooLarge: return {SourceErrorKind::TooLarge, e.detail()};
        default: return {SourceErrorKind::Internal, e.detail()};
      }
    default: return {SourceErrorKind::Internal, e.message()};
  }
}

SourceError malformed(std::string_view what) {
  return {SourceErrorKind::Internal, "the server's answer makes no sense: " + std::string(what)};
}

// Lenient readers: a missing or mistyped member reads as empty, so one odd
// field does not cost the whole page.
std::string text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// An unsigned value above INT64_MAX is clamped rather than wrapped to a negative. A float, a
// string or a missing member reads as 0.
std::int64_t integer(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned())
    return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}
// Built on integer, so -5 reads as 0 and any unsigned value past INT64_MAX reads as INT64_MAX.
std::uint64_t size(const Json& j, const char* key) {
  const auto v = integer(j, key);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
// Only a real JSON true counts: the string "true" or the number 1 read as false.
bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Unlike text, this keeps an absent member apart from an empty string, which is how a page tells
// that there is no next page.
std::optional<std::string> optional_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Non-string elements are dropped, so ["a", 1, "b"] reads as {"a", "b"}.
std::vector<std::string> texts(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}
// Returns a reference to a static empty array when the member is absent, so callers loop without a
// copy. find on a non-object yields end, so any Json is accepted here.
const Json& array(const Json& j, const char* key) {
  static const Json kEmpty = Json::array();
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

// A non-object, such as the null passed by history for an entry without a check-in, gives a
// Checkin with every field empty.
Checkin read_checkin(const Json& j) {
  if (!j.is_object()) return {};
  return Checkin{text(j, "hash"),   text(j, "time"),  text(j, "user"),    text(j, "comment"),
                 text(j, "branch"), texts(j, "tags"), texts(j, "parents")};
}

std::vector<FileEntry> read_files(const Json& j) {
  std::vector<FileEntry> out;
  for (const auto& f : array(j, "files"))
    if (f.is_object()) out.push_back(FileEntry{text(f, "name"), text(f, "hash"), size(f, "size")});
  return out;
}

// The request id comes from one counter shared by every call, so no two requests in the process
// carry the same id.
asio::awaitable<SourceResult<Json>> call_server(ServerConnections& server, std::string_view method,
                                                const OrderedJson& params) {
  static std::atomic<std::uint64_t> next_id{1};
  auto request = openrpc::encode_request(method, params, next_id.fetch_add(1));
  if (!request) {
    SourceError e{SourceErrorKind::BadRequest, request.error().message()};
    co_return std::unexpected(std::move(e));
  }
  openrpc::UnixSocketOptions options;
  // kMaxAnswer is raised above 64 MiB because base64 grows a 64 MiB file by 4/3 to about 85 MiB
  // before the JSON around it.
  options.max_body = kMaxAnswer;
  auto answer = co_await server.post("/rpc", std::move(*request), options);
  if (!answer) co_return std::unexpected(from_rpc(answer.error()));
  auto result = openrpc::response_result(*answer);
  if (!result) co_return std::unexpected(from_rpc(result.error()));
  co_return std::move(*result);
}

OrderedJson repo_params(const std::string& repo) {
  OrderedJson params = OrderedJson::object();
  params["repo"] = repo;
  return params;
}

}  // namespace

// Holds the server connections and the map of calls on their way. The map is keyed by method and
// parameter text, so equal calls find each other.
class RpcCalls {
 public:
  explicit RpcCalls(std::string socket_path) : connections_(std::move(socket_path)) {}

  // The result of `method` with `params`, from the server or from an
  // identical call already on its way.
  asio::awaitable<SourceResult<Json>> call(std::string_view method, OrderedJson params) {
    // Parameters that are not valid UTF-8 have no exact text form: such a
    // call goes on its own (the server will refuse it anyway).
    std::string key;
    try {
      // A successful key always holds at least the newline, so an empty key marks only a dump that
      // threw.
      key = std::string(method) + '\n' + params.dump();
    } catch (const nlohmann::json::exception&) {
      key.clear();
    }
    if (key.empty()) co_return co_await call_server(connections_, method, params);
    // Joining: this coroutine does not send anything and only waits for the leader that put the
    // entry in the map.
    if (auto it = in_flight_.find(key); it != in_flight_.end()) {
      auto shared = it->second;
      // The leader reads waiting to decide whether it must store a copy of its answer for joiners.
      ++shared->waiting;
      ++joined_;
      // Woken by cancel() once the answer is in.
      co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
      // The leader stores the answer before cancelling the timer, so it holds a value here.
      // as_tuple keeps the cancel's error code from being thrown.
      co_return *shared->answer;
    }
    // The timer expires at time_point::max, so it ends only when the leader cancels it.
    auto shared = std::make_shared<InFlight>(co_await asio::this_coro::executor);
    in_flight_.emplace(key, shared);
    ++sent_;
    auto answer = co_await call_server(connections_, method, params);
    // Erased before the joiners wake, so a call made after the answer arrived sends a fresh
    // request rather than getting this one.
    in_flight_.erase(key);
    // With no joiners the answer is not copied into the shared entry.
    if (shared->waiting > 0) {
      shared->answer = answer;
      shared->done.cancel();
    }
    co_return answer;
  }

  std::uint64_t sent() const { return sent_; }
  std::uint64_t joined() const { return joined_; }

 private:
  // Held by shared_ptr so joiners keep it alive after the leader erases it from the map.
  struct InFlight {
    explicit InFlight(const asio::any_io_executor& executor)
        : done(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    std::size_t waiting = 0;
    // Empty until the leader has its answer. Each joiner then copies it out.
    std::optional<SourceResult<Json>> answer;
  };

  ServerConnections connections_;
  std::unordered_map<std::string, std::shared_ptr<InFlight>> in_flight_;
  std::uint64_t sent_ = 0, joined_ = 0;
};

RpcSource::RpcSource(std::string socket_path) : calls_(std::make_unique<RpcCalls>(std::move(socket_path))) {}
RpcSource::~RpcSource() = default;
std::uint64_t RpcSource::sent() const { return calls_->sent(); }
std::uint64_t RpcSource::joined() const { return calls_->joined(); }

std::optional<std::string> decode_base64(std::string_view in) {
  // Four characters make three bytes, so any length not a multiple of 4 is malformed before
  // decoding starts.
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + k];
      // '=' is accepted only in the last quad, at its third or fourth place. Once padding is seen,
      // a later non-'=' fails through pad > 0, so "QQ=A" is rejected.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return std::nullopt;
      }
    }
    // For "QQ==", v is 16, 16, 0, 0, so n is 0x410000. pad is 2, so only the top byte, 0x41, is
    // kept.
    const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

asio::awaitable<SourceResult<std::vector<RepoEntry>>> RpcSource::repositories() {
  OrderedJson params = OrderedJson::object();
  auto r = co_await calls_->call("repo.list", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  // Entries that are not objects are skipped. latest stays nullopt unless the entry carries an
  // object there.
  if (!r->is_array()) co_return std::unexpected(malformed("repo.list is no list"));
  std::vector<RepoEntry> out;
  for (const auto& e : *r) {
    if (!e.is_object()) continue;
    RepoEntry entry{text(e, "name"), text(e, "description"), std::nullopt, text(e, "error")};
    if (auto it = e.find("latest"); it != e.end() && it->is_object()) entry.latest = read_checkin(*it);
    out.push_back(std::move(entry));
  }
  co_return out;
}

asio::awaitable<SourceResult<LogPage>> RpcSource::log(std::string repo, LogQuery query) {
  // limit is always sent. after and branch go only when set, so the server applies its own
  // defaults.
  OrderedJson params{{"repo", repo}, {"limit", query.limit}};
  if (query.after) params["after"] = *query.after;
  if (query.branch) params["branch"] = *query.branch;
  auto r = co_await calls_->call("repo.log", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  LogPage page;
  // array tolerates a non-object answer, which then reads as an empty page with no next.
  for (const auto& c : array(*r, "checkins")) page.checkins.push_back(read_checkin(c));
  page.next = optional_text(*r, "next");
  co_return page;
}

asio::awaitable<SourceResult<CheckinPage>> RpcSource::checkin(std::string repo, std::string checkin) {
  OrderedJson params = repo_params(repo);
  params["checkin"] = checkin;
  // The page takes a check-in's changes from repo.diff: its whole file list
  // is not wanted.
  params["files"] = false;
  auto r = co_await calls_->call("repo.checkin", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  // A missing checkin member is malformed, while a mistyped one still reads as an empty Checkin
  // through read_checkin.
  if (!r->is_object() || !r->contains("checkin")) co_return std::unexpected(malformed("repo.checkin"));
  CheckinPage page;
  page.checkin = read_checkin((*r)["checkin"]);
  page.children = texts(*r, "children");
  co_return page;
}

asio::awaitable<SourceResult<FileList>> RpcSource::files(std::string repo, std::string checkin) {
  OrderedJson params = repo_params(repo);
  // An empty check-in is left out, which asks the server for the latest check-in.
  if (!checkin.empty()) params["checkin"] = checkin;
  auto r = co_await calls_->call("repo.files", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (!r->is_object()) co_return std::unexpected(malformed("repo.files"));
  FileList list{text(*r, "checkin"), read_files(*r)};
  // Sorted here so FileList keeps its sorted-by-name promise whatever order the server sends.
  // Equal names keep no fixed order.
  std::sort(list.files.begin(), list.files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return list;
}

asio::awaitable<SourceResult<FileContent>> RpcSource::cat(std::string repo, std::string file,
                                                          std::string checkin) {
  OrderedJson params{{"repo", repo}, {"file", file}};
  if (!checkin.empty()) params["checkin"] = checkin;
  auto r = co_await calls_->call("repo.cat", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (!r->is_object()) co_return std::unexpected(malformed("repo.cat"));
  FileContent out{text(*r, "checkin"), text(*r, "name"), text(*r, "hash"), size(*r, "size"), false, {}};
  const std::string encoding = text(*r, "encoding");
  auto content = r->find("content");
  // Content is the one member the page cannot do without, so its absence is an error rather than
  // an empty file.
  if (content == r->end() || !content->is_string())
    co_return std::unexpected(malformed("repo.cat without content"));
  // Any other encoding, including a missing one, is taken as text and passed on unchanged with
  // binary left false.
  if (encoding == "base64") {
    auto bytes = decode_base64(content->get_ref<const std::string&>());
    if (!bytes) co_return std::unexpected(malformed("repo.cat content is not base64"));
    out.binary = true;
    out.bytes = std::move(*bytes);
  } else {
    // The string is moved out of the answer, which is not read again, so a large file is not
    // copied.
    out.bytes = std::move(content->get_ref<std::string&>());
  }
  co_return out;
}

asio::awaitable<SourceResult<HistoryPage>> RpcSource::history(std::string repo, std::string file,
                                                              LogQuery query) {
  OrderedJson params{{"repo", repo}, {"file", file}, {"limit", query.limit}};
  if (query.after) params["after"] = *query.after;
  auto r = co_await calls_->call("repo.history", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  HistoryPage page;
  for (const auto& e : array(*r, "entries")) {
    if (!e.is_object()) continue;
    // An entry without a checkin member reads through a null Json, giving an empty Checkin rather
    // than dropping the entry.
    page.entries.push_back(HistoryEntry{read_checkin(e.contains("checkin") ? e["checkin"] : Json()),
                                        text(e, "change"), text(e, "hash")});
  }
  page.next = optional_text(*r, "next");
  co_return page;
}

asio::awaitable<SourceResult<Diff>> RpcSource::diff(std::string repo, std::string from, std::string to) {
  OrderedJson params = repo_params(repo);
  params["from"] = from;
  params["to"] = to;
  auto r = co_await calls_->call("repo.diff", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (!r->is_object()) co_return std::unexpected(malformed("repo.diff"));
  // truncated comes through flag, so anything but a JSON true reads as a complete diff.
  Diff out{text(*r, "from"), text(*r, "to"), {}, flag(*r, "truncated")};
  for (const auto& f : array(*r, "files")) {
    if (!f.is_object()) continue;
    FileDiff d{text(f, "name"),
               text(f, "status"),
               text(f, "old_hash"),
               text(f, "new_hash"),
               size(f, "old_size"),
               size(f, "new_size"),
               flag(f, "binary"),
               flag(f, "too_large"),
               integer(f, "added"),
               integer(f, "removed"),
               {}};
    // Hunks that are not objects are skipped. A file whose hunks member is missing keeps an empty
    // list, as with binary or too-large files.
    for (const auto& h : array(f, "hunks")) {
      if (!h.is_object()) continue;
      d.hunks.push_back(Hunk{integer(h, "old_start"), integer(h, "old_count"), integer(h, "new_start"),
                             integer(h, "new_count"), texts(h, "lines")});
    }
    out.files.push_back(std::move(d));
  }
  co_return out;
}

asio::awaitable<SourceResult<std::vector<Branch>>> RpcSource::branches(std::string repo) {
  OrderedJson params = repo_params(repo);
  auto r = co_await calls_->call("repo.branches", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  // Branches and tags, like repositories, need a top-level list. Inside it, entries that are not
  // objects are dropped.
  if (!r->is_array()) co_return std::unexpected(malformed("repo.branches is no list"));
  std::vector<Branch> out;
  for (const auto& b : *r)
    if (b.is_object()) out.push_back(Branch{text(b, "name"), text(b, "tip"), text(b, "time")});
  co_return out;
}

asio::awaitable<SourceResult<std::vector<Tag>>> RpcSource::tags(std::string repo) {
  OrderedJson params = repo_params(repo);
  auto r = co_await calls_->call("repo.tags", std::move(params));
  if (!r) co_return std::unexpected(r.error());
  if (!r->is_array()) co_return std::unexpected(malformed("repo.tags is no list"));
  std::vector<Tag> out;
  for (const auto& t : *r)
    if (t.is_object()) out.push_back(Tag{text(t, "name"), text(t, "checkin"), text(t, "time")});
  co_return out;
}

}  // namespace vorn::ui
