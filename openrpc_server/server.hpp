// The serving side of JSON-RPC 2.0 over HTTP/1.1 on a Unix socket, for the
// local stand-ins of the process manager and the components. A server lives
// on one single-threaded io_context; handlers run on it and must not block.
//
// Only one listener at a time owns a socket path: it holds an flock on the
// lock file PATH.lock beside the socket from before it looks at the path
// until it has closed, and on closing removes the socket file only while it
// is still the one it bound.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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
  // Names longer than 64 bytes are cut and marked with "...": a hostile
  // client gets no echo of what it sent.
  static RpcFault method_not_found(std::string_view method);
};

using RpcHandler =
    std::function<std::expected<Json, RpcFault>(const std::string& method, const Json& params)>;

// A handler that answers with the result's JSON text, written into the
// response as it is: large answers are then never parsed or dumped again.
using RawRpcHandler =
    std::function<std::expected<std::string, RpcFault>(const std::string& method, const Json& params)>;

// `handler` answering with its result's JSON text (invalid UTF-8 replaced).
RawRpcHandler raw_handler(RpcHandler handler);

// A handler that may take its time: the connection waits for its answer
// while the server goes on serving others.
using AsyncRpcHandler =
    std::function<asio::awaitable<std::expected<Json, RpcFault>>(std::string method, Json params)>;

// The JSON-RPC response text for one request body: parse error (-32700,
// also for JSON nested deeper than openrpc::kMaxJsonDepth), invalid request
// (-32600), or the handler's result or fault. A handler that throws gets
// -32603. Never throws.
std::string answer_rpc(std::string_view body, const RpcHandler& handler);
std::string answer_rpc(std::string_view body, const RawRpcHandler& handler);
asio::awaitable<std::string> answer_rpc_async(std::string body, const AsyncRpcHandler& handler);

struct ServeOptions {
  // Where handlers run; on the server's io_context when empty. On a thread
  // pool, handlers may block and run concurrently with each other.
  boost::asio::any_io_executor handler_executor;
  // Connections beyond this wait in the listen queue until one closes.
  std::size_t max_connections = 256;
};

enum class ListenErrorKind : std::uint8_t {
  AddressInUse,  // another listener owns the path, or something answers there
  Failed,        // the path is too long, or the lock file or socket cannot be made
};

struct ListenError {
  ListenErrorKind kind;
  std::string message;  // "cannot listen on PATH: ..."
};

class UnixRpcServer {
 public:
  // Listens at `path`: POST "/rpc" carries JSON-RPC; other requests get 404
  // or 405, malformed ones 400, a header block over 16 KiB 431. A socket
  // file left at `path` by a listener that is gone is replaced; the new one
  // gets mode `mode`.
  [[nodiscard]] static std::expected<std::unique_ptr<UnixRpcServer>, ListenError> listen(
      boost::asio::io_context& io, const std::filesystem::path& path, RpcHandler handler,
      unsigned mode = 0600);
  [[nodiscard]] static std::expected<std::unique_ptr<UnixRpcServer>, ListenError> listen(
      boost::asio::io_context& io, const std::filesystem::path& path, AsyncRpcHandler handler,
      unsigned mode = 0600);
  [[nodiscard]] static std::expected<std::unique_ptr<UnixRpcServer>, ListenError> listen(
      boost::asio::io_context& io, const std::filesystem::path& path, RawRpcHandler handler,
      ServeOptions options, unsigned mode = 0600);
  ~UnixRpcServer();
  UnixRpcServer(const UnixRpcServer&) = delete;
  UnixRpcServer& operator=(const UnixRpcServer&) = delete;

  // Stops accepting, removes the socket file if it is still the one bound
  // here, and gives up the path.
  void close();

  // Whether listen() found a dead listener's socket file and replaced it.
  bool replaced_stale_socket() const noexcept { return replaced_stale_; }

  // What the accept loop shares with its connections (defined in the source).
  struct Shared;

 private:
  UnixRpcServer(boost::asio::io_context& io, std::filesystem::path path, std::shared_ptr<Shared> shared);
  [[nodiscard]] static std::expected<std::unique_ptr<UnixRpcServer>, ListenError> listen_with(
      boost::asio::io_context& io, const std::filesystem::path& path, std::shared_ptr<Shared> shared,
      unsigned mode);
  boost::asio::awaitable<void> accept_loop();

  boost::asio::local::stream_protocol::acceptor acceptor_;
  std::filesystem::path path_;
  std::shared_ptr<Shared> shared_;  // with live connections
  int lock_fd_ = -1;
  dev_t bound_dev_ = 0;  // the socket file this listener made
  ino_t bound_ino_ = 0;
  bool replaced_stale_ = false;
  bool closed_ = false;
};

// Whether something accepts connections on the Unix socket at `path` now.
bool socket_answers(const std::filesystem::path& path);

}  // namespace vorn::openrpc_server
