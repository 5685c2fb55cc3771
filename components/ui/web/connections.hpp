// ServerConnections: HTTP/1.1 POSTs to the repository server over
// connections to its Unix socket that stay open between calls. A page makes
// a few calls, often at once, and connecting costs about as much as a small
// call itself; so a handful of idle connections are kept for the next calls,
// and calls made at the same moment each take one of their own (or open a
// new one). A kept connection that the server has since closed (it drops
// idle ones after a while, or it was restarted) is noticed before use or
// when the exchange fails, and the call then goes once more over a fresh
// connection: the interface only reads, so sending a call twice is harmless.
//
// Use from the coroutines of one single-threaded executor, as the web
// interface does, and destroy before its io_context: the kept connections
// belong to it. Any number of calls may be in flight at once. Awaitable
// operations never throw.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "vorn/openrpc/error.hpp"
#include "vorn/openrpc/unix_http.hpp"

namespace vorn::ui {

namespace asio = boost::asio;

class ServerConnections {
 public:
  // Keeps up to `keep_idle` idle connections to the socket at `socket_path`.
  explicit ServerConnections(std::string socket_path, std::size_t keep_idle = 8);
  ~ServerConnections();
  ServerConnections(const ServerConnections&) = delete;
  ServerConnections& operator=(const ServerConnections&) = delete;

  // One POST of `body` to `path`; the body of a 2xx answer. Errors as the
  // one-shot carrier gives them: Connection when nothing accepts on the
  // socket, Timeout past `options.timeout` (the whole exchange), Transport
  // for a broken exchange, a body over `options.max_body` or a non-2xx status.
  [[nodiscard]] asio::awaitable<std::expected<std::string, openrpc::OpenRpcError>> post(
      std::string path, std::string body, openrpc::UnixSocketOptions options = {});

  // Connections opened so far, and those idle now.
  std::size_t opened() const { return opened_; }
  std::size_t idle() const { return idle_.size(); }

 private:
  struct Connection;

  std::unique_ptr<Connection> take_idle();
  void give_back(std::unique_ptr<Connection> c);

  std::string socket_path_;
  std::size_t keep_idle_;
  std::size_t opened_ = 0;
  std::vector<std::unique_ptr<Connection>> idle_;  // most recently used last
};

}  // namespace vorn::ui
