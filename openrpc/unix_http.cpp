/*
 * Carries one HTTP/1.1 POST to a Unix domain socket and words every failure. http_post_unix makes
 * a strand from the caller's executor and runs post_on_strand on it. post_on_strand connects,
 * writes, then reads the header and the body under a single deadline, and maps each error through
 * the shared helpers below. probe_unix_socket repeats only the length check and the connect,
 * without a strand.
 */
#include "vorn/openrpc/unix_http.hpp"

#include <sys/un.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

#include "vorn/openrpc/utf8.hpp"

namespace vorn::openrpc {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so every failure
// can become an OpenRpcError.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// One POST, meant to run on a strand: Beast runs a stream's timeout handler
// on the executor of the operation's handler, and on a multi-threaded
// executor that handler would race the socket operation it cancels.
asio::awaitable<std::expected<std::string, OpenRpcError>> post_on_strand(std::string socket_path,
                                                                         std::string path, std::string body,
                                                                         UnixSocketOptions options) {
  // Checked before connecting: a path of sizeof(sun_path) bytes or more leaves no room for the
  // terminating null.
  if (!fits_socket_address(socket_path)) co_return std::unexpected(name_too_long_error(socket_path));

  beast::basic_stream<local> stream(co_await asio::this_coro::executor);
  // Set once and never renewed, so the connect, the write and both reads share one budget, 10 000
  // ms by default.
  stream.expires_after(options.timeout);
  if (auto [ec] = co_await stream.async_connect(local::endpoint(socket_path), kNoThrow); ec) {
    // A connect that outlasts the deadline is reported as a timeout, not as a connection failure.
    if (ec == beast::error::timeout) co_return std::unexpected(timeout_error(socket_path, options));
    co_return std::unexpected(connect_error(socket_path, ec.message()));
  }

  // Timeouts and answers over the body limit go back only as results. Other errors are also
  // printed.
  const auto failed = [&](std::string_view stage, const beast::error_code& ec) {
    // The connection itself broke: say so on standard error, as its own
    // diagnostic, besides the call's result.
    if (is_broken_connection(ec)) {
      std::fprintf(stderr, "OpenRPC transport: connection error: %s\n", broken_connection_text(ec).c_str());
    }
    return std::unexpected(call_error(socket_path, stage, ec, options));
  };

  // The 11 selects HTTP/1.1. That version requires a Host field, so a fixed one is sent because
  // the peer is reached by path.
  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::content_type, "application/json");
  request.set(http::field::host, "localhost");
  request.body() = std::move(body);
  // Sets Content-Length from the body.
  request.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, request, kNoThrow); ec) {
    co_return failed("Request failed: ", ec);
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // An answer longer than max_body (16 MiB by default) stops the read with body_limit, which
  // call_error turns into a message naming the limit.
  parser.body_limit(options.max_body);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow); ec) {
    co_return failed("Request failed: ", ec);
  }
  // The body is read apart from the header so its failures carry their own stage text.
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow); ec) {
    co_return failed("Failed to read response body: ", ec);
  }

  auto response = parser.release();
  const unsigned status = response.result_int();
  // Any 2xx, 204 included, yields the body; other statuses become status_error, whose body is made
  // valid UTF-8 by utf8_lossy.
  if (status >= 200 && status <= 299) co_return std::move(response.body());
  co_return std::unexpected(status_error(status, path, response.body()));
}

}  // namespace

std::string http_status_text(unsigned code) {
  const http::status s = http::int_to_status(code);
  // Codes with no registered status map to unknown: 404 gives "404 Not Found", 599 gives "599
  // <unknown status code>".
  const std::string_view reason =
      s == http::status::unknown ? "<unknown status code>" : http::obsolete_reason(s);
  return std::to_string(code) + " " + std::string(reason);
}

bool fits_socket_address(const std::string& socket_path) {
  // sizeof counts the null terminator: with a 108-byte sun_path, paths of at most 107 bytes pass.
  return socket_path.size() < sizeof(sockaddr_un{}.sun_path);
}

OpenRpcError name_too_long_error(const std::string& socket_path) {
  return connect_error(socket_path, std::make_error_code(std::errc::filename_too_long).message());
}

OpenRpcError connect_error(const std::string& socket_path, const std::string& why) {
  return OpenRpcError::connection("Failed to connect to " + socket_path + ": " + why);
}

OpenRpcError timeout_error(const std::string& socket_path, const UnixSocketOptions& options) {
  return OpenRpcError::timeout("no complete answer from " + socket_path + " within " +
                               std::to_string(options.timeout.count()) + " ms");
}

bool is_broken_connection(const boost::system::error_code& ec) {
  // Everything else, end_of_stream and eof included, counts as a broken connection.
  return ec != beast::error::timeout && ec != http::error::body_limit;
}

// Beast's words for a peer that hangs up are terse; say what happened.
std::string broken_connection_text(const boost::system::error_code& ec) {
  // All three mean the peer closed before a whole message arrived.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return "connection closed before message completed";
  }
  return ec.message();
}

OpenRpcError call_error(const std::string& socket_path, std::string_view stage,
                        const boost::system::error_code& ec, const UnixSocketOptions& options) {
  // Timeout and body limit are tested first, so only broken connections get the stage prefix.
  if (ec == beast::error::timeout) return timeout_error(socket_path, options);
  if (ec == http::error::body_limit) {
    return OpenRpcError::transport("Failed to read response body: body exceeds the limit of " +
                                   std::to_string(options.max_body) + " bytes");
  }
  return OpenRpcError::transport(std::string(stage) + broken_connection_text(ec));
}

OpenRpcError status_error(unsigned status, const std::string& path, std::string_view body) {
  return OpenRpcError::transport("HTTP " + http_status_text(status) + " from " + path + ": " +
                                 utf8_lossy(body));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> http_post_unix(std::string socket_path,
                                                                         std::string path, std::string body,
                                                                         UnixSocketOptions options) {
  // A fresh strand per call serializes that call's socket operations with its timeout handler,
  // while separate calls still run in parallel.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(
      strand, post_on_strand(std::move(socket_path), std::move(path), std::move(body), options),
      asio::use_awaitable);
}

asio::awaitable<std::expected<void, OpenRpcError>> probe_unix_socket(std::string socket_path,
                                                                     UnixSocketOptions options) {
  if (!fits_socket_address(socket_path)) co_return std::unexpected(name_too_long_error(socket_path));
  // One operation only, so the timeout handler has nothing to race: no strand.
  beast::basic_stream<local> probe(co_await asio::this_coro::executor);
  // A hung connect ends at the deadline, but here it is worded as a connect_error with the error's
  // own message.
  probe.expires_after(options.timeout);
  if (auto [ec] = co_await probe.async_connect(local::endpoint(socket_path), kNoThrow); ec) {
    co_return std::unexpected(connect_error(socket_path, ec.message()));
  }
  // Closed without sending anything; only the successful connect mattered.
  probe.close();
  co_return std::expected<void, OpenRpcError>();
}

}  // namespace vorn::openrpc
