// The serving side of JSON-RPC 2.0 over HTTP/1.1 on a Unix socket, for the
// local stand-ins of the process manager and the components. A server lives
// on one single-threaded io_context. Handlers run on it and must not block,
// unless the server is given an executor of their own (a thread pool), where
// they may block and run concurrently with each other.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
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
// A handler that answers with the result's JSON text, written into the
// response as it is: large answers are then never parsed or dumped again.
using RawRpcHandler =
    std::function<std::expected<std::string, RpcFault>(const std::string& method, const Json& params)>;

// `handler` answering with its result's JSON text (invalid UTF-8 replaced).
RawRpcHandler raw_handler(RpcHandler handler);

// The JSON-RPC response text for one request body: parse error (-32700),
// invalid request (-32600), or the handler's result or fault.
std::string answer_rpc(std::string_view body, const RpcHandler& handler);
std::string answer_rpc(std::string_view body, const RawRpcHandler& handler);

struct ServeOptions {
  // Where handlers run; on the server's io_context when empty.
  boost::asio::any_io_executor handler_executor;
  // Connections beyond this wait in the listen queue until one closes.
  std::size_t max_connections = 256;
};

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
                                                                           RawRpcHandler handler,
                                                                           ServeOptions options,
                                                                           unsigned mode = 0600);
  ~UnixRpcServer();
  UnixRpcServer(const UnixRpcServer&) = delete;
  UnixRpcServer& operator=(const UnixRpcServer&) = delete;

  // Stops accepting and removes the socket file.
  void close();

  // What the accept loop shares with its connections (defined in the source).
  struct Shared;

 private:
  UnixRpcServer(boost::asio::io_context& io, std::filesystem::path path, RawRpcHandler handler,
                ServeOptions options);
  boost::asio::awaitable<void> accept_loop();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;  // with live connections
  bool closed_ = false;
};

// Whether something accepts connections on the Unix socket at `path` now.
bool socket_answers(const std::filesystem::path& path);

}  // namespace vorn::openrpc_server
