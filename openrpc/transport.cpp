#include "vorn/openrpc/transport.hpp"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/un.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace vorn::openrpc {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// ---- UTF-8 ----

struct Utf8Fault {
  std::size_t valid_up_to;
  std::size_t length;  // bytes of the invalid sequence; 0 when the input ends inside one
};

// The first invalid sequence at or after `from`, if any.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return Utf8Fault{i, 0};
      const auto c = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

// ---- JSON envelope ----

std::string type_of(const Json& v) {
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_number()) return "integer " + v.dump();
  return v.type_name();
}

std::unexpected<OpenRpcError> bad_envelope(const std::string& why) {
  return std::unexpected(OpenRpcError::deserialization("Failed to parse response: " + why));
}

std::optional<std::int64_t> as_int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  return std::nullopt;
}

// ---- HTTP over a Unix socket ----

std::string status_text(unsigned code) {
  const http::status s = http::int_to_status(code);
  const std::string_view reason =
      s == http::status::unknown ? "<unknown status code>" : http::obsolete_reason(s);
  return std::to_string(code) + " " + std::string(reason);
}

std::unexpected<OpenRpcError> connect_failed(const std::string& socket_path, const std::string& why) {
  return std::unexpected(OpenRpcError::connection("Failed to connect to " + socket_path + ": " + why));
}

// A longer path would be cut short by the socket address: such a path is
// refused rather than connecting to some other socket.
bool too_long_for_socket(const std::string& path) { return path.size() >= sizeof(sockaddr_un{}.sun_path); }

std::string name_too_long() { return std::make_error_code(std::errc::filename_too_long).message(); }

// Beast's words for a peer that hangs up are terse; say what happened.
std::string io_text(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return "connection closed before message completed";
  }
  return ec.message();
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = find_utf8_fault(bytes, 0);
  if (!fault) return std::nullopt;
  if (fault->length == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (auto fault = find_utf8_fault(bytes, i)) {
    out.append(bytes.substr(i, fault->valid_up_to - i));
    out += "\xEF\xBF\xBD";
    if (fault->length == 0) return out;  // the input ended inside the sequence
    i = fault->valid_up_to + fault->length;
  }
  out.append(bytes.substr(i));
  return out;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || utf8_error(value)) return std::nullopt;
  return std::string(value);
}

std::expected<std::string, OpenRpcError> encode_request(std::string_view method, const OrderedJson& params,
                                                        std::uint64_t id) {
  OrderedJson request = OrderedJson::object();
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  request["id"] = id;
  try {
    return request.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(OpenRpcError::serialization(e.what()));
  }
}

std::expected<JsonRpcResponse, OpenRpcError> parse_response_envelope(std::string_view text) {
  Json root;
  try {
    root = Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return bad_envelope(e.what());
  }
  if (!root.is_object())
    return bad_envelope("invalid type: " + type_of(root) + ", expected a response object");

  JsonRpcResponse response;
  const auto jsonrpc = root.find("jsonrpc");
  if (jsonrpc == root.end()) return bad_envelope("missing field `jsonrpc`");
  if (!jsonrpc->is_string())
    return bad_envelope("invalid type for `jsonrpc`: " + type_of(*jsonrpc) + ", expected a string");
  response.jsonrpc = jsonrpc->get<std::string>();

  const auto id = root.find("id");
  if (id == root.end()) return bad_envelope("missing field `id`");
  if (!id->is_number_unsigned())
    return bad_envelope("invalid type for `id`: " + type_of(*id) + ", expected u64");
  response.id = id->get<std::uint64_t>();

  if (const auto result = root.find("result"); result != root.end() && !result->is_null())
    response.result = *result;

  if (const auto error = root.find("error"); error != root.end() && !error->is_null()) {
    if (!error->is_object())
      return bad_envelope("invalid type for `error`: " + type_of(*error) + ", expected an object");
    JsonRpcError e;
    const auto code = error->find("code");
    if (code == error->end()) return bad_envelope("missing field `code`");
    const auto code_value = as_int64(*code);
    if (!code_value) return bad_envelope("invalid type for `code`: " + type_of(*code) + ", expected i64");
    e.code = *code_value;
    const auto message = error->find("message");
    if (message == error->end()) return bad_envelope("missing field `message`");
    if (!message->is_string())
      return bad_envelope("invalid type for `message`: " + type_of(*message) + ", expected a string");
    e.message = message->get<std::string>();
    if (const auto data = error->find("data"); data != error->end() && !data->is_null()) e.data = *data;
    response.error = std::move(e);
  }
  return response;
}

std::expected<Json, OpenRpcError> response_result(std::string_view text) {
  auto response = parse_response_envelope(text);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->error) {
    auto& e = *response->error;
    std::optional<std::string> data;
    if (e.data) data = e.data->dump(-1, ' ', false, Json::error_handler_t::replace);
    return std::unexpected(OpenRpcError::rpc(e.code, std::move(e.message), std::move(data)));
  }
  if (!response->result) {
    return std::unexpected(OpenRpcError::invalid_response("Response contains neither result nor error"));
  }
  return std::move(*response->result);
}

namespace {

// One POST, meant to run on a strand: Beast runs a stream's timeout handler
// on the executor of the operation's handler, and on a multi-threaded
// executor that handler would race the socket operation it cancels.
asio::awaitable<std::expected<std::string, OpenRpcError>> post_on_strand(std::string socket_path,
                                                                         std::string path, std::string body,
                                                                         UnixSocketOptions options) {
  const auto timed_out = [&] {
    return std::unexpected(OpenRpcError::timeout("no complete answer from " + socket_path + " within " +
                                                 std::to_string(options.timeout.count()) + " ms"));
  };
  if (too_long_for_socket(socket_path)) co_return connect_failed(socket_path, name_too_long());

  beast::basic_stream<local> stream(co_await asio::this_coro::executor);
  stream.expires_after(options.timeout);
  if (auto [ec] = co_await stream.async_connect(local::endpoint(socket_path), kNoThrow); ec) {
    if (ec == beast::error::timeout) co_return timed_out();
    co_return connect_failed(socket_path, ec.message());
  }

  const auto failed = [&](std::string_view stage, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return timed_out();
    if (ec == http::error::body_limit) {
      return std::unexpected(
          OpenRpcError::transport("Failed to read response body: body exceeds the limit of " +
                                  std::to_string(options.max_body) + " bytes"));
    }
    // The connection itself broke: say so on standard error, as its own
    // diagnostic, besides the call's result.
    std::fprintf(stderr, "OpenRPC transport: connection error: %s\n", io_text(ec).c_str());
    return std::unexpected(OpenRpcError::transport(std::string(stage) + io_text(ec)));
  };

  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::content_type, "application/json");
  request.set(http::field::host, "localhost");
  request.body() = std::move(body);
  request.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, request, kNoThrow); ec) {
    co_return failed("Request failed: ", ec);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.max_body);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
    co_return failed("Request failed: ", ec);
  }
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow); ec) {
    co_return failed("Failed to read response body: ", ec);
  }

  auto response = parser.release();
  const unsigned status = response.result_int();
  if (status >= 200 && status <= 299) co_return std::move(response.body());
  co_return std::unexpected(OpenRpcError::transport("HTTP " + status_text(status) + " from " + path + ": " +
                                                    utf8_lossy(response.body())));
}

}  // namespace

asio::awaitable<std::expected<std::string, OpenRpcError>> http_post_unix(std::string socket_path,
                                                                         std::string path, std::string body,
                                                                         UnixSocketOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, post_on_strand(std::move(socket_path), std::move(path), std::move(body), options),
      asio::use_awaitable);
}

// ---- the URL carrier ----

namespace {

// libcurl is loaded when the first URL transport is made, not linked:
// linked, its thirty-odd libraries (TLS, Kerberos, LDAP, ...) would be loaded
// and initialised at the start of every program that uses this library,
// which costs a short-lived command like the launcher more than all its own
// work. Only the functions used here are looked up.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// The loaded and initialised library, or why it could not be had.
const std::expected<CurlApi, std::string>& curl() {
  static const std::expected<CurlApi, std::string> api = []() -> std::expected<CurlApi, std::string> {
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return std::unexpected(std::string(::dlerror()));
    CurlApi a{};
    bool found = true;
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      found = found && fn != nullptr;
    };
    bind(a.global_init, "curl_global_init");
    bind(a.easy_init, "curl_easy_init");
    bind(a.easy_setopt, "curl_easy_setopt");
    bind(a.easy_perform, "curl_easy_perform");
    bind(a.easy_getinfo, "curl_easy_getinfo");
    bind(a.easy_cleanup, "curl_easy_cleanup");
    bind(a.easy_strerror, "curl_easy_strerror");
    bind(a.slist_append, "curl_slist_append");
    bind(a.slist_free_all, "curl_slist_free_all");
    bind(a.share_init, "curl_share_init");
    bind(a.share_setopt, "curl_share_setopt");
    bind(a.share_cleanup, "curl_share_cleanup");
    if (!found) return std::unexpected(std::string("libcurl.so.4 lacks a function this program uses"));
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      return std::unexpected(std::string("libcurl failed to start"));
    return a;
  }();
  return api;
}

std::unexpected<OpenRpcError> from_curl_message(CURLcode code, const std::string& text) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return std::unexpected(OpenRpcError::timeout(text));
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return std::unexpected(OpenRpcError::connection(text));
    default: return std::unexpected(OpenRpcError::transport(text));
  }
}

}  // namespace

// The HTTP client of a URL transport: shared connection cache, and a few
// threads on which the blocking transfers run, away from the caller's executor.
struct HttpClient {
  explicit HttpClient(HttpOptions opts) : options(std::move(opts)) {}
  ~HttpClient() {
    workers.join();
    if (share != nullptr) curl()->share_cleanup(share);
  }

  HttpOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  asio::thread_pool workers{4};
};

namespace {

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  long status = 0;
  CURL* easy = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Only a successful answer's body is wanted; stop the others early.
  curl()->easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status < 200 || t->status > 299) return 0;
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// One blocking POST; the decoded response text or the error.
std::expected<std::string, OpenRpcError> post_blocking(HttpClient& client, const std::string& url,
                                                       const std::string& request) {
  const CurlApi& api = *curl();
  CURL* easy = api.easy_init();
  if (easy == nullptr) return std::unexpected(OpenRpcError::transport("Failed to create an HTTP request"));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(easy, api.easy_cleanup);
  curl_slist* headers = api.slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_guard(headers, api.slist_free_all);

  Transfer t;
  t.max_body = client.options.max_body;
  t.easy = easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  api.easy_setopt(easy, CURLOPT_URL, url.c_str());
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(easy, CURLOPT_SHARE, client.share);
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(client.options.timeout.count()));
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(easy, CURLOPT_POSTFIELDS, request.data());
  api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  if (client.options.ca_file) api.easy_setopt(easy, CURLOPT_CAINFO, client.options.ca_file->c_str());

  const CURLcode rc = api.easy_perform(easy);
  api.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status != 0 && (t.status < 200 || t.status > 299)) {
    return std::unexpected(
        OpenRpcError::transport("HTTP error: " + status_text(static_cast<unsigned>(t.status))));
  }
  if (t.too_large) {
    return std::unexpected(OpenRpcError::transport("response body exceeds the limit of " +
                                                   std::to_string(t.max_body) + " bytes"));
  }
  if (rc != CURLE_OK) return from_curl_message(rc, errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc));
  return utf8_lossy(t.body);
}

}  // namespace

// ---- OpenRpcTransport ----

struct OpenRpcTransport::State {
  std::string target;  // socket path or URL
  UnixSocketOptions unix_options;
  std::unique_ptr<HttpClient> http;  // the URL kind only
  mutable std::atomic<std::uint64_t> next_id{1};
};

OpenRpcTransport::OpenRpcTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&&) noexcept = default;
OpenRpcTransport& OpenRpcTransport::operator=(OpenRpcTransport&&) noexcept = default;
OpenRpcTransport::~OpenRpcTransport() = default;

const std::string& OpenRpcTransport::target() const { return state_->target; }

asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> OpenRpcTransport::unix_socket(
    std::string socket_path, UnixSocketOptions options) {
  if (too_long_for_socket(socket_path)) co_return connect_failed(socket_path, name_too_long());
  // One operation only, so the timeout handler has nothing to race: no strand.
  beast::basic_stream<local> probe(co_await asio::this_coro::executor);
  probe.expires_after(options.timeout);
  if (auto [ec] = co_await probe.async_connect(local::endpoint(socket_path), kNoThrow); ec) {
    co_return connect_failed(socket_path, ec.message());
  }
  probe.close();
  auto state = std::make_unique<State>();
  state->target = std::move(socket_path);
  state->unix_options = options;
  co_return OpenRpcTransport(std::move(state));
}

std::expected<OpenRpcTransport, OpenRpcError> OpenRpcTransport::http(std::string url, HttpOptions options) {
  const auto& api = curl();
  if (!api)
    return std::unexpected(OpenRpcError::connection("Failed to load the HTTP client: " + api.error()));
  auto client = std::make_unique<HttpClient>(std::move(options));
  client->share = api->share_init();
  if (client->share == nullptr)
    return std::unexpected(OpenRpcError::connection("Failed to create the HTTP client"));
  api->share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  api->share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  api->share_setopt(client->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  api->share_setopt(client->share, CURLSHOPT_USERDATA, client.get());
  api->share_setopt(
      client->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HttpClient*>(user)->locks[data].lock();
      });
  api->share_setopt(
      client->share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* user) { static_cast<HttpClient*>(user)->locks[data].unlock(); });
  auto state = std::make_unique<State>();
  state->target = std::move(url);
  state->http = std::move(client);
  return OpenRpcTransport(std::move(state));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::call_text(
    std::string method, OrderedJson params) const {
  const std::uint64_t id = state_->next_id.fetch_add(1);
  auto request = encode_request(method, params, id);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (state_->http) co_return co_await call_http(std::move(*request));
  co_return co_await call_unix_http(std::move(*request));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::call_unix_http(
    std::string request) const {
  auto body = co_await http_post_unix(state_->target, "/rpc", std::move(request), state_->unix_options);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto bad = utf8_error(*body)) {
    co_return std::unexpected(OpenRpcError::deserialization("Response is not valid UTF-8: " + *bad));
  }
  co_return std::move(*body);
}

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::call_http(
    std::string request) const {
  if (!state_->http) co_return std::unexpected(OpenRpcError::transport("HTTP client not initialized"));
  // The transfer blocks: run it on the client's threads, then come back.
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(state_->http->workers.get_executor(), asio::use_awaitable);
  auto text = post_blocking(*state_->http, state_->target, request);
  co_await asio::post(home, asio::use_awaitable);
  co_return text;
}

}  // namespace vorn::openrpc
