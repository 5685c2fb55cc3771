/*
 * Sends HTTP/1.1 POSTs to one Unix socket and reuses the connections between calls. post builds
 * the request, takes the most recently returned idle connection through take_idle or opens a new
 * one, and runs the write, the header read and the body read under one deadline. It hands the
 * connection back through give_back when the answer allows keep-alive. A failure on a reused
 * connection empties the pool and repeats the call once over a new connection.
 */
#include "web/connections.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>

namespace vorn::ui {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using openrpc::OpenRpcError;
using Clock = std::chrono::steady_clock;

namespace {

// Completion token that hands back the error code as a tuple element instead of throwing; every
// awaited operation here uses it and checks the code itself.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The server hangs up on a connection idle for 30 s: one idle for longer
// than this is not worth trying.
constexpr auto kMaxIdle = std::chrono::seconds(20);

}  // namespace

struct ServerConnections::Connection {
  explicit Connection(const asio::any_io_executor& executor) : stream(executor) {}

  beast::basic_stream<local> stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};

  // Whether the server has hung up (or, against the protocol, sent
  // something unasked) while the connection sat idle.
  bool spoiled() {
    char byte;
    // A non-blocking peek consumes nothing: 0 means the server closed, a byte means it sent
    // something, and only EAGAIN/EWOULDBLOCK means the idle socket is still quiet.
    const ssize_t n = ::recv(stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

ServerConnections::ServerConnections(std::string socket_path, std::size_t keep_idle)
    : socket_path_(std::move(socket_path)), keep_idle_(keep_idle) {}

ServerConnections::~ServerConnections() = default;

std::unique_ptr<ServerConnections::Connection> ServerConnections::take_idle() {
  const auto now = Clock::now();
  while (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    // Taken from the back, the most recently returned; one idle 20 s or more, or spoiled, is
    // destroyed and the scan goes on to the next.
    if (now - c->idle_since < kMaxIdle && !c->spoiled()) return c;
  }
  return nullptr;
}

void ServerConnections::give_back(std::unique_ptr<Connection> c) {
  // With the pool full (8 by default) the connection is destroyed here, which closes it.
  if (idle_.size() >= keep_idle_) return;
  // Clears the deadline of its last call so the timer cannot fire while the connection waits in
  // the pool.
  c->stream.expires_never();
  c->idle_since = Clock::now();
  idle_.push_back(std::move(c));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> ServerConnections::post(
    std::string path, std::string body, openrpc::UnixSocketOptions options) {
  http::request<http::string_body> request{http::verb::post, path, 11};
  request.set(http::field::content_type, "application/json");
  request.set(http::field::host, "localhost");
  request.body() = std::move(body);
  request.prepare_payload();

  // The whole call, a second try included, within one deadline.
  const auto deadline = Clock::now() + options.timeout;
  for (bool retried = false;; retried = true) {
    // The second pass skips the pool, so `kept` is false there and a failure cannot loop again: at
    // most two tries.
    auto c = retried ? nullptr : take_idle();
    const bool kept = c != nullptr;
    if (!c) {
      if (!openrpc::fits_socket_address(socket_path_))
        co_return std::unexpected(openrpc::name_too_long_error(socket_path_));
      c = std::make_unique<Connection>(co_await asio::this_coro::executor);
      c->stream.expires_at(deadline);
      auto [ec] = co_await c->stream.async_connect(local::endpoint(socket_path_), kNoThrow);
      if (ec == beast::error::timeout)
        co_return std::unexpected(openrpc::timeout_error(socket_path_, options));
      if (ec) co_return std::unexpected(openrpc::connect_error(socket_path_, ec.message()));
      ++opened_;
    }
    // A kept connection needs the deadline set anew, since give_back cleared it.
    c->stream.expires_at(deadline);

    http::response_parser<http::string_body> parser;
    parser.body_limit(options.max_body);
    beast::error_code ec;
    std::string_view stage = "Request failed: ";
    std::tie(ec, std::ignore) = co_await http::async_write(c->stream, request, kNoThrow);
    if (!ec)
      std::tie(ec, std::ignore) = co_await http::async_read_header(c->stream, c->buffer, parser, kNoThrow);
    if (!ec) {
      stage = "Failed to read response body: ";
      std::tie(ec, std::ignore) = co_await http::async_read(c->stream, c->buffer, parser, kNoThrow);
    }
    if (ec) {
      // A kept connection may have been closed by the server just now; the
      // others kept beside it likely went the same way (a restart).
      if (kept && openrpc::is_broken_connection(ec)) {
        // Destroys every pooled connection; this one goes when `c` leaves scope on continue.
        idle_.clear();
        continue;
      }
      co_return std::unexpected(openrpc::call_error(socket_path_, stage, ec, options));
    }

    auto response = parser.release();
    const unsigned status = response.result_int();
    // Handed back before the status is checked, so a non-2xx answer also keeps its connection.
    if (response.keep_alive()) give_back(std::move(c));
    if (status >= 200 && status <= 299) co_return std::move(response.body());
    co_return std::unexpected(openrpc::status_error(status, path, response.body()));
  }
}

}  // namespace vorn::ui
