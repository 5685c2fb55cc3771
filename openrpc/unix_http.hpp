// The Unix-socket carrier: one HTTP/1.1 POST over a fresh connection to a
// Unix domain socket, with one deadline over the whole exchange. Awaitable
// operations run on the caller's executor and never throw; any number may
// run at once, each on its own connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "vorn/openrpc/error.hpp"

namespace vorn::openrpc {

namespace asio = boost::asio;

struct UnixSocketOptions {
  // Bounds each call as a whole: connecting, sending and reading the answer.
  std::chrono::milliseconds timeout{10'000};
  std::size_t max_body = 16u << 20;
};

// One HTTP/1.1 POST of `body` to `path` over a fresh connection to the Unix
// socket at `socket_path`; the body of a 2xx answer.
[[nodiscard]] asio::awaitable<std::expected<std::string, OpenRpcError>> http_post_unix(
    std::string socket_path, std::string path, std::string body, UnixSocketOptions options = {});

// Connects to `socket_path` and closes the connection at once, sending
// nothing: whether something accepts connections there. Connection error
// "Failed to connect to PATH: ..." when nothing does.
[[nodiscard]] asio::awaitable<std::expected<void, OpenRpcError>> probe_unix_socket(std::string socket_path,
                                                                                   UnixSocketOptions options);

// "404 Not Found": an HTTP status code with its usual reason phrase.
std::string http_status_text(unsigned code);

// The errors of one call over a Unix socket, worded alike by every caller
// that makes such calls (those that keep their connections open too).
//
// Whether `socket_path` fits a socket address: a longer one is refused
// with name_too_long_error() rather than cut short to some other socket.
bool fits_socket_address(const std::string& socket_path);
OpenRpcError name_too_long_error(const std::string& socket_path);
OpenRpcError connect_error(const std::string& socket_path, const std::string& why);
OpenRpcError timeout_error(const std::string& socket_path, const UnixSocketOptions& options);
// A write or read that failed: a timeout, an answer over the body limit, or
// a broken connection, whose text starts with `stage`.
OpenRpcError call_error(const std::string& socket_path, std::string_view stage,
                        const boost::system::error_code& ec, const UnixSocketOptions& options);
// Whether `ec` is a broken connection rather than a timeout or an answer
// over the limit, and how that break is said.
bool is_broken_connection(const boost::system::error_code& ec);
std::string broken_connection_text(const boost::system::error_code& ec);
// A complete answer whose status is not 2xx.
OpenRpcError status_error(unsigned status, const std::string& path, std::string_view body);

}  // namespace vorn::openrpc
