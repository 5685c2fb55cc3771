#include "vorn/openrpc_server/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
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
#include <boost/optional.hpp>
#include <cstring>

namespace vorn::openrpc_server {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;

namespace {

// A response body in up to three pieces, sent as they are: a large result is
// written to the socket from the handler's own buffer, with the envelope
// around it in the pieces before and after.
struct Reply {
  std::string head;
  std::string result;
  std::string tail;
};

struct ReplyBody {
  using value_type = Reply;

  static std::uint64_t size(const value_type& v) { return v.head.size() + v.result.size() + v.tail.size(); }

  class writer {
   public:
    using const_buffers_type = std::array<asio::const_buffer, 3>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& v) : v_(v) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      return std::make_pair(
          const_buffers_type{asio::buffer(v_.head), asio::buffer(v_.result), asio::buffer(v_.tail)}, false);
    }

   private:
    const value_type& v_;
    bool done_ = false;
  };
};

}  // namespace

// What the accept loop shares with the connections it spawned, which may
// outlive the server object: how a request body becomes its answer, and the
// count of live connections.
struct UnixRpcServer::Shared {
  std::function<asio::awaitable<Reply>(std::string body)> answer;
  ServeOptions options;
  std::atomic<std::size_t> connections = 0;
};

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kMaxEchoedName = 64;
constexpr std::uint32_t kHeaderLimit = 16u << 10;
constexpr std::uint64_t kLargeReply = 1u << 20;
constexpr int kLargeReplyBuffer = 2 << 20;

// The id as it came, for the answer; the caller has checked it is a string,
// a number or null, so this copy is shallow.
OrderedJson id_of(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_float()) return id.get<double>();
  return nullptr;
}

std::string error_response(const Json& id, std::int64_t code, const std::string& message) {
  OrderedJson response = OrderedJson::object();
  response["jsonrpc"] = "2.0";
  response["error"] = OrderedJson{{"code", code}, {"message", message}};
  response["id"] = id_of(id);
  return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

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
    parser.header_limit(kHeaderLimit);
    parser.body_limit(16u << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof) co_return;
    http::response<ReplyBody> response;
    response.version(11);
    bool keep_alive = false;
    if (ec == http::error::header_limit) {
      response.result(http::status::request_header_fields_too_large);
      response.set(http::field::content_type, "text/plain");
      response.body().head = "request header fields too large";
    } else if (ec) {
      response.result(http::status::bad_request);
      response.set(http::field::content_type, "text/plain");
      response.body().head = "malformed HTTP request: " + ec.message();
    } else {
      auto& request = parser.get();
      keep_alive = request.keep_alive();
      if (request.target() != "/rpc") {
        response.result(http::status::not_found);
        response.body().head = "no such path";
      } else if (request.method() != http::verb::post) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "POST");
        response.body().head = "use POST";
      } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "application/json");
        Reply reply = co_await shared->answer(std::move(request.body()));
        response.body() = std::move(reply);
      }
    }
    response.keep_alive(keep_alive);
    response.prepare_payload();
    // A large answer goes out in a few writes rather than one per default
    // socket buffer (about 200 KiB), each waiting for the peer to drain it.
    if (ReplyBody::size(response.body()) > kLargeReply) {
      boost::system::error_code ignored;
      stream.socket().set_option(asio::socket_base::send_buffer_size(kLargeReplyBuffer), ignored);
    }
    if (auto [wec, wn] = co_await http::async_write(stream, response, kNoThrow); wec || !keep_alive)
      co_return;
  }
}

}  // namespace

RpcFault RpcFault::method_not_found(std::string_view method) {
  if (method.size() <= kMaxEchoedName) return {-32601, "Method not found: " + std::string(method)};
  // Cut on a character boundary, so the message stays valid UTF-8.
  std::size_t cut = kMaxEchoedName;
  while (cut > 0 && (static_cast<unsigned char>(method[cut]) & 0xC0) == 0x80) --cut;
  return {-32601, "Method not found: " + std::string(method.substr(0, cut)) + "..."};
}

namespace {

// A request that passed the envelope checks, or the error response to send.
struct Request {
  Json id;
  std::string method;
  Json params;
};

std::expected<Request, std::string> read_request(std::string_view body) {
  auto parsed = openrpc::parse_json(body);
  if (!parsed) return std::unexpected(error_response(nullptr, -32700, "Parse error: " + parsed.error()));
  Json& request = *parsed;
  if (!request.is_object()) return std::unexpected(error_response(nullptr, -32600, "Invalid Request"));
  const auto id_member = request.find("id");
  Json id = id_member == request.end() ? Json(nullptr) : *id_member;
  if (!id.is_null() && !id.is_string() && !id.is_number()) {
    return std::unexpected(error_response(nullptr, -32600, "Invalid Request: id"));
  }
  const auto method = request.find("method");
  const auto jsonrpc = request.find("jsonrpc");
  if (method == request.end() || !method->is_string() || jsonrpc == request.end() || *jsonrpc != "2.0") {
    return std::unexpected(error_response(id, -32600, "Invalid Request"));
  }
  const auto params_member = request.find("params");
  Json params = params_member == request.end() ? Json::object() : std::move(*params_member);
  if (!params.is_object() && !params.is_array()) {
    return std::unexpected(error_response(id, -32600, "Invalid Request: params"));
  }
  return Request{std::move(id), method->get<std::string>(), std::move(params)};
}

std::string write_response(const Json& id, const std::expected<Json, RpcFault>& outcome) {
  if (!outcome) return error_response(id, outcome.error().code, outcome.error().message);
  try {
    OrderedJson response = OrderedJson::object();
    response["jsonrpc"] = "2.0";
    response["result"] = OrderedJson::parse(outcome->dump(-1, ' ', false, Json::error_handler_t::replace));
    response["id"] = id_of(id);
    return response.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return error_response(id, -32603, std::string("Internal error: ") + e.what());
  }
}

// The response around a result that is JSON text already, in pieces: a
// large result is neither parsed nor copied again.
Reply write_raw_reply(const Json& id, std::expected<std::string, RpcFault>&& outcome) {
  if (!outcome) return {error_response(id, outcome.error().code, outcome.error().message), {}, {}};
  Reply reply{R"({"jsonrpc":"2.0","result":)", std::move(*outcome), R"(,"id":)"};
  reply.tail.append(id_of(id).dump(-1, ' ', false, Json::error_handler_t::replace)).push_back('}');
  return reply;
}

// A request body's answer from a raw handler, in pieces.
Reply answer_raw(std::string_view body, const RawRpcHandler& handler) {
  auto request = read_request(body);
  if (!request) return {std::move(request.error()), {}, {}};
  std::expected<std::string, RpcFault> outcome = std::unexpected(RpcFault{-32603, "Internal error"});
  try {
    outcome = handler(request->method, request->params);
  } catch (const std::exception& e) {
    outcome = std::unexpected(RpcFault{-32603, std::string("Internal error: ") + e.what()});
  }
  return write_raw_reply(request->id, std::move(outcome));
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

std::string answer_rpc(std::string_view body, const RawRpcHandler& handler) {
  Reply reply = answer_raw(body, handler);
  return reply.head + reply.result + reply.tail;
}

RawRpcHandler raw_handler(RpcHandler handler) {
  return [handler = std::move(handler)](const std::string& method,
                                        const Json& params) -> std::expected<std::string, RpcFault> {
    auto outcome = handler(method, params);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return outcome->dump(-1, ' ', false, Json::error_handler_t::replace);
  };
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

UnixRpcServer::UnixRpcServer(asio::io_context& io, std::filesystem::path path, std::shared_ptr<Shared> shared)
    : acceptor_(io), path_(std::move(path)), shared_(std::move(shared)) {}

std::expected<std::unique_ptr<UnixRpcServer>, ListenError> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, RpcHandler handler, unsigned mode) {
  auto sync = std::make_shared<const RpcHandler>(std::move(handler));
  return listen(io, path, AsyncRpcHandler([sync](std::string method, Json params) {
                  return call_sync(sync, std::move(method), std::move(params));
                }),
                mode);
}

std::expected<std::unique_ptr<UnixRpcServer>, ListenError> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, AsyncRpcHandler handler, unsigned mode) {
  auto shared = std::make_shared<Shared>();
  shared->answer = [handler = std::move(handler)](std::string body) -> asio::awaitable<Reply> {
    // Awaited into a named value first: g++ 12 destroys parts of an aggregate
    // twice when a co_await sits inside its initializer.
    std::string text = co_await answer_rpc_async(std::move(body), handler);
    Reply reply;
    reply.head = std::move(text);
    co_return reply;
  };
  return listen_with(io, path, std::move(shared), mode);
}

std::expected<std::unique_ptr<UnixRpcServer>, ListenError> UnixRpcServer::listen(
    asio::io_context& io, const std::filesystem::path& path, RawRpcHandler handler, ServeOptions options,
    unsigned mode) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);
  auto raw = std::make_shared<const RawRpcHandler>(std::move(handler));
  auto work = shared->options.handler_executor;
  if (!work) {
    shared->answer = [raw](std::string body) -> asio::awaitable<Reply> { co_return answer_raw(body, *raw); };
  } else {
    // The answer is computed on the handler executor and the connection
    // resumes on its own. A plain posted function rather than a coroutine on
    // the pool: the handler may still run when the connection is gone, so it
    // owns what it uses.
    shared->answer = [raw, work](std::string body) {
      return asio::async_initiate<decltype(asio::use_awaitable), void(Reply)>(
          [raw, work](auto done, std::string body) {
            asio::post(work, [raw, done = std::move(done), body = std::move(body)]() mutable {
              Reply reply = answer_raw(body, *raw);
              auto resume = asio::get_associated_executor(done);
              asio::dispatch(resume, [done = std::move(done), reply = std::move(reply)]() mutable {
                std::move(done)(std::move(reply));
              });
            });
          },
          asio::use_awaitable, std::move(body));
    };
  }
  return listen_with(io, path, std::move(shared), mode);
}

std::expected<std::unique_ptr<UnixRpcServer>, ListenError> UnixRpcServer::listen_with(
    asio::io_context& io, const std::filesystem::path& path, std::shared_ptr<Shared> shared, unsigned mode) {
  const auto failed = [&](ListenErrorKind kind, const std::string& why) {
    return std::unexpected(ListenError{kind, "cannot listen on " + path.string() + ": " + why});
  };
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return failed(ListenErrorKind::Failed, errno_text(ENAMETOOLONG));
  }
  std::unique_ptr<UnixRpcServer> server(new UnixRpcServer(io, path, std::move(shared)));

  // The lock comes first: the check for a stale socket, its removal and the
  // bind below then cannot interleave with another listener's. The lock file
  // is never removed; removing it would let two listeners lock two files.
  const std::string lock_path = path.string() + ".lock";
  server->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (server->lock_fd_ < 0) return failed(ListenErrorKind::Failed, lock_path + ": " + errno_text(errno));
  if (::flock(server->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failed(ListenErrorKind::AddressInUse, errno_text(EADDRINUSE));
    return failed(ListenErrorKind::Failed, lock_path + ": " + errno_text(errno));
  }

  // A socket file here belongs to a listener that is gone, unless something
  // still answers on it (a listener that does not take the lock).
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (socket_answers(path)) return failed(ListenErrorKind::AddressInUse, errno_text(EADDRINUSE));
    if (::unlink(path.c_str()) == 0) server->replaced_stale_ = true;
  }

  boost::system::error_code ec;
  server->acceptor_.open(local(), ec);
  // The socket is made with no access for others from its first moment.
  const mode_t old_mask = ::umask(0777 & ~mode);
  if (!ec) server->acceptor_.bind(local::endpoint(path.string()), ec);
  ::umask(old_mask);
  if (!ec) server->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const auto kind =
        ec == asio::error::address_in_use ? ListenErrorKind::AddressInUse : ListenErrorKind::Failed;
    return failed(kind, ec.message());
  }
  ::chmod(path.c_str(), mode);
  if (::lstat(path.c_str(), &st) == 0) {
    server->bound_dev_ = st.st_dev;
    server->bound_ino_ = st.st_ino;
  }
  asio::co_spawn(io, server->accept_loop(), asio::detached);
  return server;
}

UnixRpcServer::~UnixRpcServer() { close(); }

void UnixRpcServer::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Only the file bound here: after a failed listen, or once someone has put
  // another socket in its place, the file is not this listener's to remove.
  struct stat st {};
  if (bound_ino_ != 0 && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == bound_dev_ &&
      st.st_ino == bound_ino_) {
    ::unlink(path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // gives the path up
  lock_fd_ = -1;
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
