// The serving side of JSON-RPC 2.0 over HTTP/1.1 on a Unix socket, for the
// local stand-ins of the process manager and the components. A server lives
// on one single-threaded io_context; handlers run on it and must not block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "vorn/openrpc/transport.hpp"

namespace vorn::openrpc_server {

using openrpc::Json;
using openrpc::OrderedJson;
namespace asio = boost::asio;

// A JSON-RPC error member to answer with.
struct RpcFault {
  std::int64_t code;
  std::string message;

  static RpcFault invalid_params(std::string why) { return {-32602, "Invalid params: " + std::move(why)}; }
  static RpcFault method_not_found(const std::string& method) {
    return {-32601, "Method not found: " + method};
  }
};

using RpcHandler =
    std::function<std::expected<Json, RpcFault>(const std::string& method, const Json& params)>;

// A handler that may take its time: the connection waits for its answer
// while the server goes on serving others.
using AsyncRpcHandler =
    std::function<asio::awaitable<std::expected<Json, RpcFault>>(std::string method, Json params)>;

// The JSON-RPC response text for one request body: parse error (-32700),
// invalid request (-32600), or the handler's result or fault.
std::string answer_rpc(std::string_view body, const RpcHandler& handler);
asio::awaitable<std::string> answer_rpc_async(std::string body, const AsyncRpcHandler& handler);

class UnixRpcServer {
 public:
  // Listens at `path`: POST "/rpc" carries JSON-RPC; other requests get 404
  // or 405, malformed ones 400. The socket file gets mode `mode`.
  static std::expected<std::unique_ptr<UnixRpcServer>, std::string> listen(boost::asio::io_context& io,
                                                                           const std::filesystem::path& path,
                                                                           RpcHandler handler,
                                                                           unsigned mode = 0600);
  static std::expected<std::unique_ptr<UnixRpcServer>, std::string> listen(boost::asio::io_context& io,
                                                                           const std::filesystem::path& path,
                                                                           AsyncRpcHandler handler,
                                                                           unsigned mode = 0600);
  ~UnixRpcServer();
  UnixRpcServer(const UnixRpcServer&) = delete;
  UnixRpcServer& operator=(const UnixRpcServer&) = delete;

  // Stops accepting and removes the socket file.
  void close();

 private:
  UnixRpcServer(boost::asio::io_context& io, std::filesystem::path path, AsyncRpcHandler handler);
  boost::asio::awaitable<void> accept_loop();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  std::shared_ptr<const AsyncRpcHandler> handler_;  // shared with live connections
  bool closed_ = false;
};

// Whether something accepts connections on the Unix socket at `path` now.
bool socket_answers(const std::filesystem::path& path);

}  // namespace vorn::openrpc_server
