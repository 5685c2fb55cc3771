// The JSON-RPC 2.0 client: OpenRpcTransport calls a method on a server
// reached over one of two carriers (HTTP/1.1 over a Unix domain socket, or an
// http/https URL) and reads the answer into a typed result or an
// OpenRpcError. Including this header gives the whole client: envelopes,
// JSON reading, UTF-8 helpers and both carriers.
//
// Awaitable operations run on the caller's Boost.Asio executor and must be
// started from a coroutine on it; they never throw and never block its
// threads. A transport may be used by several coroutines at once: each call
// gets its own id and, on a Unix socket, its own connection.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "vorn/openrpc/envelope.hpp"
#include "vorn/openrpc/error.hpp"
#include "vorn/openrpc/http_url.hpp"
#include "vorn/openrpc/json.hpp"
#include "vorn/openrpc/unix_http.hpp"
#include "vorn/openrpc/utf8.hpp"

namespace vorn::openrpc {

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

  std::unique_ptr<State> state_;
};

}  // namespace vorn::openrpc
