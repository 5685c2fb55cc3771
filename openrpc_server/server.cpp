#include "vorn/openrpc_server/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>

namespace vorn::openrpc_server {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

// What the accept loop shares with the connections it spawned, which may
// outlive the server object.
struct UnixRpcServer::Shared {
  RawRpcHandler handler;
  ServeOptions options;
  std::atomic<std::size_t> connections = 0;
};

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string error_response(const Json& id, std::int64_t code, const std::string& message) {
  OrderedJson response = OrderedJson::object();
  response["jsonrpc"] = "2.0";
  response["error"] = OrderedJson{{"code", code}, {"message", message}};
  response["id"] = OrderedJson::parse(id.dump());
  return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The response text for `body`, computed on the handler executor when there
// is one; the connection resumes on its own executor either way. A plain
// posted function rather than a coroutine on the pool: the handler may
// still be running when the connection is gone, so it owns what it uses.
asio::awaitable<std::string> answer_on_executor(std::string body,
                                                std::shared_ptr<UnixRpcServer::Shared> shared) {
  if (!shared->options.handler_executor) co_return answer_rpc(body, shared->handler);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [](auto done, std::string body, std::shared_ptr<UnixRpcServer::Shared> shared) {
        auto work = shared->options.handler_executor;
        asio::post(work,
                   [done = std::move(done), body = std::move(body), shared = std::move(shared)]() mutable {
                     std::string text = answer_rpc(body, shared->handler);
                     auto resume = asio::get_associated_executor(done);
                     asio::dispatch(resume, [done = std::move(done), text = std::move(text)]() mutable {
                       std::move(done)(std::move(text));
                     });
                   });
      },
      asio::use_awaitable, std::move(body), std::move(shared));
}

// One connection: requests until the peer closes or stops keeping it alive.
asio::awaitable<void> serve(local::socket socket, std::shared_ptr<UnixRpcServer::Shared> shared) {
  struct Release {
    UnixRpcServer::Shared& shared;
    ~Release() { --shared.connections; }
  } release{*shared};
  beast::basic_stream<local> stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(std::chrono::seconds(30));
    http::request_parser<http::string_body> parser;
    parser.body_limit(16u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) co_return;
    http::response<http::string_body> response;
    response.version(11);
    bool keep_alive = false;
    if (ec) {
      response.result(http::status::bad_request);
      response.set(http::field::content_type, "text/plain");
      response.body() = "malformed HTTP request: " + ec.message();
    } else {
      auto& request = parser.get();
      keep_alive = request.keep_alive();
      if (request.target() != "/rpc") {
        response.result(http::status::not_found);
        response.body() = "no such path";
      } else if (request.method() != http::verb::post) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "POST");
        response.body() = "use POST";
      } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        response.body() = co_await answer_on_executor(std::move(request.body()), shared);
      }
    }
    response.keep_alive(keep_alive);
    response.prepare_payload();
    // Large answers to slow readers get their own deadline, not what was left of the read's.
    stream.expires_after(std::chrono::seconds(60));
    if (auto [wec, wn] = co_await http::async_write(stream, response, kNoThrow); wec || !keep_alive)
      co_return;
  }
}

}  // namespace

RawRpcHandler raw_handler(RpcHandler handler) {
  return [handler = std::move(handler)](const std::string& method,
                                        const Json& params) -> std::expected<std::string, RpcFault> {
    auto outcome = handler(method, params);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->dump(-1, ' ', false, Json::error_handler_t::replace);
  };
}

std::string answer_rpc(std::string_view body, const RpcHandler& handler) {
  return answer_rpc(body, raw_handler(handler));
}

std::string answer_rpc(std::string_view body, const RawRpcHandler& handler) {
  Json request;
  try {
    request = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return error_response(nullptr, -32700, std::string("Parse error: ") + e.what());
  }
  const Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string() ||
      request.value("jsonrpc", Json()) != "2.0") {
    return error_response(id, -32600, "Invalid Request");
  }
  const Json params = request.contains("params") ? request["params"] : Json::object();
  if (!params.is_object() && !params.is_array()) return error_response(id, -32600, "Invalid Request: params");
  std::expected<std::string, RpcFault> outcome = std::unexpected(RpcFault{-32603, "Internal error"});
  try {
    outcome = handler(request["method"].get<std::string>(), params);
  } catch (const std::exception& e) {
    outcome = std::unexpected(RpcFault{-32603, std::string("Internal error: ") + e.what()});
  }
  if (!outcome) return error_response(id, outcome.error().code, outcome.error().message);
  // Written around the result's text rather than through a JSON value, so a
  // large result is copied once and never parsed again.
  const std::string id_text = id.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string response;
  response.reserve(outcome->size() + id_text.size() + 40);
  response.append(R"({"jsonrpc":"2.0","result":)").append(*outcome).append(R"(,"id":)").append(id_text);
  response.push_back('}');
  return response;
}

bool socket_answers(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::strcpy(addr.sun_path, path.c_str());
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

UnixRpcServer::UnixRpcServer(asio::io_context& io, std::filesystem::path path, RawRpcHandler handler,
                             ServeOptions options)
    : acceptor_(io),
      path_(std::move(path)),
      shared_(std::make_shared<Shared>(std::move(handler), std::move(options))) {}

std::expected<std::unique_ptr<UnixRpcServer>, std::string> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, RpcHandler handler, unsigned mode) {
  return listen(io, path, raw_handler(std::move(handler)), ServeOptions{}, mode);
}

std::expected<std::unique_ptr<UnixRpcServer>, std::string> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, RawRpcHandler handler, ServeOptions options,
    unsigned mode) {
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected("socket path too long: " + path.string());
  }
  std::unique_ptr<UnixRpcServer> server(new UnixRpcServer(io, path, std::move(handler), std::move(options)));
  boost::system::error_code ec;
  server->acceptor_.open(local(), ec);
  // The socket is made with no access for others from its first moment.
  const mode_t old_mask = ::umask(0777 & ~mode);
  if (!ec) server->acceptor_.bind(local::endpoint(path.string()), ec);
  ::umask(old_mask);
  if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on " + path.string() + ": " + ec.message());
  ::chmod(path.c_str(), mode);
  asio::co_spawn(io, server->accept_loop(), asio::detached);
  return server;
}

UnixRpcServer::~UnixRpcServer() { close(); }

void UnixRpcServer::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  std::filesystem::remove(path_, ec);
}

asio::awaitable<void> UnixRpcServer::accept_loop() {
  asio::steady_timer pause(acceptor_.get_executor());
  for (;;) {
    // At the cap, further peers wait in the listen queue rather than in memory.
    while (shared_->connections >= shared_->options.max_connections && !closed_) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(kNoThrow);
    }
    if (closed_) co_return;
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || closed_) co_return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors the pending peer stays acceptable: retrying at
      // once would spin until some connection closes.
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    if (ec) continue;
    ++shared_->connections;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), shared_), asio::detached);
  }
}

}  // namespace vorn::openrpc_server
