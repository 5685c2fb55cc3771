// The JSON-RPC 2.0 client: the request and response envelopes, the reading of
// a response into a typed result or an OpenRpcError, and OpenRpcTransport with
// its two HTTP carriers (HTTP/1.1 over a Unix domain socket; http/https URLs).
//
// Awaitable operations run on the caller's Boost.Asio executor and must be
// started from a coroutine on it; they never throw and never block its
// threads. A transport may be used by several coroutines at once: each call
// gets its own id and, on a Unix socket, its own connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/openrpc/error.hpp"

namespace vorn::openrpc {

namespace asio = boost::asio;

using Json = nlohmann::json;                 // what responses are read into
using OrderedJson = nlohmann::ordered_json;  // what requests are written from: keeps key order

// A parameter record writes itself as a JSON value with its keys in order.
template <typename P>
concept ParamsRecord = requires(const P& p) {
  { p.to_json() } -> std::convertible_to<OrderedJson>;
};

// How a result record is read from the `result` member: R::from_json, which
// describes the first problem found. Json itself reads as is.
template <typename R>
struct ResultReader {
  static std::expected<R, std::string> read(const Json& value) { return R::from_json(value); }
};
template <>
struct ResultReader<Json> {
  static std::expected<Json, std::string> read(const Json& value) { return value; }
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;  // absent also when the member is null
};

struct JsonRpcResponse {
  std::string jsonrpc;         // read, not compared with "2.0"
  std::optional<Json> result;  // absent also when the member is null
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;  // read, not compared with the request's
};

// {"jsonrpc":"2.0","method":...,"params":...,"id":N} with no whitespace.
// Serialization when a text in it is not valid UTF-8.
[[nodiscard]] std::expected<std::string, OpenRpcError> encode_request(std::string_view method,
                                                                      const OrderedJson& params,
                                                                      std::uint64_t id);

template <ParamsRecord P>
struct JsonRpcRequest {
  std::string method;
  P params;
  std::uint64_t id = 0;

  [[nodiscard]] std::expected<std::string, OpenRpcError> to_json_text() const {
    return encode_request(method, params.to_json(), id);
  }
};

// Reads a response envelope. Deserialization "Failed to parse response: ..."
// when the text is no JSON, a member has the wrong type, or jsonrpc/id is missing.
[[nodiscard]] std::expected<JsonRpcResponse, OpenRpcError> parse_response_envelope(std::string_view text);

// The `result` of a response: Rpc when it carries an error member (an error
// wins over a result), InvalidResponse when it carries neither.
[[nodiscard]] std::expected<Json, OpenRpcError> response_result(std::string_view text);

// The result of a response read as R; Deserialization "Failed to deserialize
// result: ..." when it does not fit.
template <typename R>
[[nodiscard]] std::expected<R, OpenRpcError> parse_rpc_response(std::string_view text) {
  auto result = response_result(text);
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = ResultReader<R>::read(*result);
  if (!value) {
    return std::unexpected(OpenRpcError::deserialization("Failed to deserialize result: " + value.error()));
  }
  return std::move(*value);
}

// nullopt for valid UTF-8, else where and how it goes wrong, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);
// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The environment variable's value when it is set and valid UTF-8; a value
// that is not counts as unset.
std::optional<std::string> utf8_env(const char* name);

struct UnixSocketOptions {
  // Bounds each call as a whole: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body = 16u << 20;
};

struct HttpOptions {
  // Total per request, from connecting until the body has been read.
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_body = 16u << 20;
  // A PEM bundle to trust instead of the system's certificate store.
  std::optional<std::string> ca_file;
};

// One HTTP/1.1 POST of `body` to `path` over a fresh connection to the Unix
// socket at `socket_path`; the body of a 2xx answer.
[[nodiscard]] asio::awaitable<std::expected<std::string, OpenRpcError>> http_post_unix(
    std::string socket_path, std::string path, std::string body, UnixSocketOptions options = {});

class OpenRpcTransport {
 public:
  // Checks that something accepts connections at `socket_path` (the probe
  // connection is closed at once, nothing is sent); then every call opens a
  // connection of its own and posts to "/rpc".
  [[nodiscard]] static asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> unix_socket(
      std::string socket_path, UnixSocketOptions options = {});
  // A transport posting to `url` (http or https) through its own HTTP client;
  // nothing is sent. Certificates and host names are verified; redirects are
  // not followed.
  [[nodiscard]] static std::expected<OpenRpcTransport, OpenRpcError> http(std::string url,
                                                                          HttpOptions options = {});

  OpenRpcTransport(OpenRpcTransport&&) noexcept;
  OpenRpcTransport& operator=(OpenRpcTransport&&) noexcept;
  ~OpenRpcTransport();

  // Calls `method` with `params` under the next id (1, 2, 3, ... per transport)
  // and reads the result as R.
  template <typename R, ParamsRecord P>
  [[nodiscard]] asio::awaitable<std::expected<R, OpenRpcError>> call(std::string method, P params) const {
    auto text = co_await call_text(std::move(method), params.to_json());
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return parse_rpc_response<R>(*text);
  }

  // The response text of one call, before it is read as a result.
  [[nodiscard]] asio::awaitable<std::expected<std::string, OpenRpcError>> call_text(std::string method,
                                                                                    OrderedJson params) const;

  // The socket path of the Unix-socket kind, or the URL of the URL kind.
  const std::string& target() const;

 private:
  struct State;
  explicit OpenRpcTransport(std::unique_ptr<State> state);

  [[nodiscard]] asio::awaitable<std::expected<std::string, OpenRpcError>> call_unix_http(
      std::string request) const;
  [[nodiscard]] asio::awaitable<std::expected<std::string, OpenRpcError>> call_http(
      std::string request) const;

  std::unique_ptr<State> state_;
};

}  // namespace vorn::openrpc
