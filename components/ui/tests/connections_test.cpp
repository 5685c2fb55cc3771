// ServerConnections against a scripted server on a real Unix socket: calls
// reuse kept connections, a connection the server dropped is replaced
// without the caller noticing, answers never cross between concurrent calls,
// and real failures still come back as errors.
#include "web/connections.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/temp_dir.hpp"

namespace vorn::ui {
namespace {

using Answer = std::expected<std::string, openrpc::OpenRpcError>;

// What the server does with the n-th request (from 1) on a connection.
enum class Manner {
  Keep,         // answers and keeps the connection
  Close,        // answers with "Connection: close" and hangs up
  HangUpIdle,   // answers as if keeping the connection, then hangs up
  DropSecond,   // answers the first request; hangs up on the second unanswered
  DropAll,      // hangs up on every request unanswered
  Mute,         // reads the request and never answers
  NotFound404,  // answers 404 and keeps the connection
};

// An HTTP/1.1 server on a Unix socket, a thread per connection, answering
// each body with "<connection number>:<body>".
class KeepAliveServer {
 public:
  KeepAliveServer(const std::filesystem::path& path, Manner manner) : manner_(manner) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~KeepAliveServer() {
    stop_ = true;
    accept_thread_.join();
    drop_connections();
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }

  int accepted() const { return accepted_; }
  // Hangs up on every open connection, as a restarted server would have.
  void drop_connections() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      const int number = ++accepted_;
      std::lock_guard lock(mu_);
      open_.push_back(c);
      threads_.emplace_back([this, c, number] { serve(c, number); });
    }
  }

  // The body of the next request, or nullopt when the peer hung up.
  static std::optional<std::string> read_request(int fd, std::string& data) {
    char buf[4096];
    for (;;) {
      if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = data.substr(0, end);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        std::size_t length = 0;
        if (const auto at = head.find("content-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 15));
        if (data.size() >= end + 4 + length) {
          std::string body = data.substr(end + 4, length);
          data.erase(0, end + 4 + length);
          return body;
        }
      }
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  void serve(int fd, int number) {
    std::string data;
    for (int n = 1;; ++n) {
      auto body = read_request(fd, data);
      if (!body) break;
      if (manner_ == Manner::DropAll || (manner_ == Manner::DropSecond && n == 2)) break;
      if (manner_ == Manner::Mute) {
        while (read_request(fd, data)) {
        }
        break;
      }
      const bool close = manner_ == Manner::Close;
      const std::string answer = std::to_string(number) + ":" + *body;
      const std::string status = manner_ == Manner::NotFound404 ? "404 Not Found" : "200 OK";
      const std::string out =
          "HTTP/1.1 " + status +
          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.size()) +
          (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + answer;
      ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (close || manner_ == Manner::HangUpIdle) break;
    }
    std::lock_guard lock(mu_);
    ::close(fd);
    std::erase(open_, fd);
  }

  Manner manner_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread accept_thread_;
};

// Posts `bodies` one after another on `io`; their answers. The kept
// connections belong to `io`, which must outlive them.
std::vector<Answer> post_in_turn(asio::io_context& io, ServerConnections& server,
                                 const std::vector<std::string>& bodies,
                                 openrpc::UnixSocketOptions options = {}) {
  io.restart();
  auto done = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<Answer>> {
        std::vector<Answer> out;
        for (const auto& b : bodies) out.push_back(co_await server.post("/rpc", b, options));
        co_return out;
      },
      asio::use_future);
  io.run();
  return done.get();
}

TEST(ServerConnections, ReusesWhatTheServerKeepsAndReplacesWhatItDrops) {
  const std::vector<std::string> bodies{"one", "two", "three"};
  const struct {
    const char* what;
    Manner manner;
    int accepted;  // connections the server saw
    std::vector<std::string> answers;
  } cases[] = {
      {"kept open: one connection", Manner::Keep, 1, {"1:one", "1:two", "1:three"}},
      {"closed by the answer", Manner::Close, 3, {"1:one", "2:two", "3:three"}},
      {"hung up on while idle", Manner::HangUpIdle, 3, {"1:one", "2:two", "3:three"}},
      // The call that meets the hang-up goes again on a fresh connection.
      {"hung up on the next call", Manner::DropSecond, 3, {"1:one", "2:two", "3:three"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    KeepAliveServer server(dir / "rpc.sock", c.manner);
    asio::io_context io;
    ServerConnections connections((dir / "rpc.sock").string());
    const auto answers = post_in_turn(io, connections, bodies);
    ASSERT_EQ(answers.size(), c.answers.size()) << c.what;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      ASSERT_TRUE(answers[i].has_value()) << c.what << ": " << answers[i].error().message();
      EXPECT_EQ(*answers[i], c.answers[i]) << c.what;
    }
    EXPECT_EQ(server.accepted(), c.accepted) << c.what;
  }
}

TEST(ServerConnections, FailuresStillComeBack) {
  openrpc::UnixSocketOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  const struct {
    const char* what;
    Manner manner;
    openrpc::OpenRpcErrorKind kind;
    const char* text;
    int accepted;
  } cases[] = {
      // A fresh connection that fails is not tried again.
      {"hangs up unanswered", Manner::DropAll, openrpc::OpenRpcErrorKind::Transport,
       "connection closed before message completed", 1},
      {"never answers", Manner::Mute, openrpc::OpenRpcErrorKind::Timeout, "within 300 ms", 1},
      {"answers 404", Manner::NotFound404, openrpc::OpenRpcErrorKind::Transport,
       "HTTP 404 Not Found from /rpc", 1},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    KeepAliveServer server(dir / "rpc.sock", c.manner);
    asio::io_context io;
    ServerConnections connections((dir / "rpc.sock").string());
    const auto answers = post_in_turn(io, connections, {"x"}, quick);
    ASSERT_FALSE(answers[0].has_value()) << c.what;
    EXPECT_EQ(answers[0].error().kind(), c.kind) << c.what;
    EXPECT_NE(answers[0].error().message().find(c.text), std::string::npos)
        << c.what << ": " << answers[0].error().message();
    EXPECT_EQ(server.accepted(), c.accepted) << c.what;
  }
}

TEST(ServerConnections, ComesBackWithTheServer) {
  testing::TempDir dir;
  const auto path = dir / "rpc.sock";
  asio::io_context io;
  ServerConnections connections(path.string());
  auto none = post_in_turn(io, connections, {"x"});
  ASSERT_FALSE(none[0].has_value());
  EXPECT_EQ(none[0].error().kind(), openrpc::OpenRpcErrorKind::Connection);
  EXPECT_NE(none[0].error().message().find("Failed to connect to " + path.string()), std::string::npos);
  {
    KeepAliveServer first(path, Manner::Keep);
    auto a = post_in_turn(io, connections, {"a", "b"});
    EXPECT_EQ(a[1].value_or("?"), "1:b");
    EXPECT_EQ(connections.idle(), 1u);
  }
  std::filesystem::remove(path);
  // A new server: the kept connection went with the old one.
  KeepAliveServer second(path, Manner::Keep);
  auto b = post_in_turn(io, connections, {"c"});
  EXPECT_EQ(b[0].value_or("?"), "1:c");
  EXPECT_EQ(connections.opened(), 2u);
}

TEST(ServerConnections, ConcurrentCallsGetTheirOwnAnswers) {
  using namespace asio::experimental::awaitable_operators;
  testing::TempDir dir;
  KeepAliveServer server(dir / "rpc.sock", Manner::Keep);
  asio::io_context io;
  ServerConnections connections((dir / "rpc.sock").string(), 2);
  auto together = [&]() -> asio::awaitable<std::vector<Answer>> {
    auto [a, b, c, d] = co_await (connections.post("/rpc", "a") && connections.post("/rpc", "b") &&
                                  connections.post("/rpc", "c") && connections.post("/rpc", "d"));
    co_return std::vector<Answer>{a, b, c, d};
  };
  for (int round = 0; round < 2; ++round) {
    auto done = asio::co_spawn(io, together(), asio::use_future);
    io.restart();
    io.run();
    const auto answers = done.get();
    const char* bodies[] = {"a", "b", "c", "d"};
    for (std::size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(answers[i].has_value()) << answers[i].error().message();
      const auto colon = answers[i]->find(':');
      EXPECT_EQ(answers[i]->substr(colon + 1), bodies[i]);
    }
  }
  // Each round needs four at once; two are kept between rounds.
  EXPECT_EQ(connections.opened(), 6u);
  EXPECT_EQ(server.accepted(), 6);
  EXPECT_EQ(connections.idle(), 2u);
}

}  // namespace
}  // namespace vorn::ui
