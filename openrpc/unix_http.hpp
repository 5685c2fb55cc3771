// The Unix-socket carrier: one HTTP/1.1 POST over a fresh connection to a
// Unix domain socket, with one deadline over the whole exchange. Awaitable
// operations run on the caller's executor and never throw; any number may
// run at once, each on its own connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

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

}  // namespace vorn::openrpc
