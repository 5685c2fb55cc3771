#include "vorn/openrpc_server/server.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>

namespace vorn::openrpc_server {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

std::string error_response(const Json& id, std::int64_t code, const std::string& message) {
  OrderedJson response = OrderedJson::object();
  response["jsonrpc"] = "2.0";
  response["error"] = OrderedJson{{"code", code}, {"message", message}};
  response["id"] = OrderedJson::parse(id.dump());
  return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One connection: requests until the peer closes or stops keeping it alive.
asio::awaitable<void> serve(local::socket socket, std::shared_ptr<const AsyncRpcHandler> handler) {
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
      const auto& request = parser.get();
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
        response.body() = co_await answer_rpc_async(std::move(parser.get().body()), *handler);
      }
    }
    response.keep_alive(keep_alive);
    response.prepare_payload();
    if (auto [wec, wn] = co_await http::async_write(stream, response, kNoThrow); wec || !keep_alive)
      co_return;
  }
}

// A request that passed the envelope checks, or the error response to send.
struct Request {
  Json id;
  std::string method;
  Json params;
};

std::expected<Request, std::string> read_request(std::string_view body) {
  Json request;
  try {
    request = Json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(error_response(nullptr, -32700, std::string("Parse error: ") + e.what()));
  }
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  if (!request.is_object() || !request.contains("method") || !request["method"].is_string() ||
      request.value("jsonrpc", Json()) != "2.0") {
    return std::unexpected(error_response(id, -32600, "Invalid Request"));
  }
  Json params = request.contains("params") ? request["params"] : Json::object();
  if (!params.is_object() && !params.is_array())
    return std::unexpected(error_response(id, -32600, "Invalid Request: params"));
  return Request{std::move(id), request["method"].get<std::string>(), std::move(params)};
}

std::string write_response(const Json& id, const std::expected<Json, RpcFault>& outcome) {
  if (!outcome) return error_response(id, outcome.error().code, outcome.error().message);
  OrderedJson response = OrderedJson::object();
  response["jsonrpc"] = "2.0";
  response["result"] = OrderedJson::parse(outcome->dump(-1, ' ', false, Json::error_handler_t::replace));
  response["id"] = OrderedJson::parse(id.dump());
  return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

asio::awaitable<std::expected<Json, RpcFault>> call_sync(std::shared_ptr<const RpcHandler> handler,
                                                         std::string method, Json params) {
  co_return (*handler)(method, params);
}

}  // namespace

std::string answer_rpc(std::string_view body, const RpcHandler& handler) {
  auto request = read_request(body);
  if (!request) return std::move(request.error());
  std::expected<Json, RpcFault> outcome = std::unexpected(RpcFault{-32603, "Internal error"});
  try {
    outcome = handler(request->method, request->params);
  } catch (const std::exception& e) {
    outcome = std::unexpected(RpcFault{-32603, std::string("Internal error: ") + e.what()});
  }
  return write_response(request->id, outcome);
}

asio::awaitable<std::string> answer_rpc_async(std::string body, const AsyncRpcHandler& handler) {
  auto request = read_request(body);
  if (!request) co_return std::move(request.error());
  std::expected<Json, RpcFault> outcome = std::unexpected(RpcFault{-32603, "Internal error"});
  try {
    outcome = co_await handler(std::move(request->method), std::move(request->params));
  } catch (const std::exception& e) {
    outcome = std::unexpected(RpcFault{-32603, std::string("Internal error: ") + e.what()});
  }
  co_return write_response(request->id, outcome);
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

UnixRpcServer::UnixRpcServer(asio::io_context& io, std::filesystem::path path, AsyncRpcHandler handler)
    : acceptor_(io),
      path_(std::move(path)),
      handler_(std::make_shared<const AsyncRpcHandler>(std::move(handler))) {}

std::expected<std::unique_ptr<UnixRpcServer>, std::string> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, RpcHandler handler, unsigned mode) {
  auto shared = std::make_shared<const RpcHandler>(std::move(handler));
  return listen(io, path, AsyncRpcHandler([shared](std::string method, Json params) {
                  return call_sync(shared, std::move(method), std::move(params));
                }),
                mode);
}

std::expected<std::unique_ptr<UnixRpcServer>, std::string> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, AsyncRpcHandler handler, unsigned mode) {
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return std::unexpected("socket path too long: " + path.string());
  }
  std::unique_ptr<UnixRpcServer> server(new UnixRpcServer(io, path, std::move(handler)));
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
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted || closed_) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket), handler_), asio::detached);
  }
}

}  // namespace vorn::openrpc_server
