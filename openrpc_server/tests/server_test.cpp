/*
 * Tests the JSON-RPC server in two ways. answer_rpc is called directly with an echo handler to
 * check error codes, the nesting limit and method-name cutting. Real listeners are also started on
 * a socket path in a temporary directory and driven with raw HTTP from a blocking POSIX client.
 * Running keeps an io_context thread alive, then closes the server on that thread before joining
 * it. round_trip reads until the server hangs up, so every request sent must be one the server
 * ends itself.
 */
#include "vorn/openrpc_server/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstring>
#include <thread>

#include "testing/temp_dir.hpp"

namespace vorn::openrpc_server {
namespace {

using testing::TempDir;

// The handler echoes params for "echo" and throws for "throw", which reaches the -32603 path. Any
// other method faults with method-not-found.
RpcHandler echo_handler() {
  return [](const std::string& method, const Json& params) -> std::expected<Json, RpcFault> {
    if (method == "echo") return params;
    if (method == "throw") throw std::runtime_error("boom");
    return std::unexpected(RpcFault::method_not_found(method));
  };
}

// Parses the synchronous answer's text so the checks look at JSON members rather than exact bytes.
Json answer(std::string_view body) { return Json::parse(answer_rpc(body, echo_handler())); }

// depth opening brackets followed by as many closing ones: nested(2) is "[[]]", an array nested
// two levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each case pairs a bad body with its expected code, message prefix and id. The id is null where
// the request could not be read far enough to use its id, as for parse errors or an object id, and
// is echoed otherwise.
TEST(AnswerRpc, HostileRequestsGetErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
    std::string message_prefix;
    Json id;
  } cases[] = {
      {"not json", "{", -32700, "Parse error: ", nullptr},
      {"nested params", R"({"jsonrpc":"2.0","method":"echo","id":1,"params":)" + nested(100'000) + "}",
       -32700, "Parse error: nesting deeper than 256 levels", nullptr},
      {"nested id", R"({"jsonrpc":"2.0","method":"echo","id":)" + nested(100'000) + "}", -32700,
       "Parse error: nesting deeper than 256 levels", nullptr},
      {"object id", R"({"jsonrpc":"2.0","method":"echo","id":{"a":1}})", -32600, "Invalid Request", nullptr},
      {"array", "[1]", -32600, "Invalid Request", nullptr},
      {"no version", R"({"method":"echo","id":7})", -32600, "Invalid Request", 7},
      {"method not a string", R"({"jsonrpc":"2.0","method":1,"id":"x"})", -32600, "Invalid Request", "x"},
      {"scalar params", R"({"jsonrpc":"2.0","method":"echo","params":3,"id":2})", -32600,
       "Invalid Request: params", 2},
      {"handler throws", R"({"jsonrpc":"2.0","method":"throw","id":3})", -32603, "Internal error: boom", 3},
  };
  for (const auto& c : cases) {
    const Json a = answer(c.body);
    ASSERT_TRUE(a.contains("error")) << c.name << ": " << a.dump();
    EXPECT_EQ(a["error"]["code"], c.code) << c.name;
    EXPECT_TRUE(a["error"]["message"].get<std::string>().starts_with(c.message_prefix))
        << c.name << ": " << a["error"]["message"];
    EXPECT_EQ(a["id"], c.id) << c.name;
  }
}

TEST(AnswerRpc, NestingWithinTheLimitIsServed) {
  // The object, the params array and 200 inner arrays make 202 levels, below the 256 named in the
  // parse errors above.
  const Json a = answer(R"({"jsonrpc":"2.0","method":"echo","id":1,"params":[)" + nested(200) + "]}");
  ASSERT_TRUE(a.contains("result")) << a.dump().substr(0, 200);
  // Brackets inside strings are text, not nesting.
  const Json b = answer(R"({"jsonrpc":"2.0","method":"echo","id":1,"params":{"s":")" +
                        std::string(1000, '[') + R"("}})");
  ASSERT_TRUE(b.contains("result")) << b.dump().substr(0, 200);
  EXPECT_EQ(b["result"]["s"], std::string(1000, '['));
}

TEST(AnswerRpc, LongMethodNamesAreNotEchoedWhole) {
  // 10u << 20 is 10 MiB of 'm', yet the message carries only the first 64 and "...".
  const std::string method(10u << 20, 'm');
  const Json a = answer(R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"("})");
  EXPECT_EQ(a["error"]["code"], -32601);
  EXPECT_EQ(a["error"]["message"], "Method not found: " + std::string(64, 'm') + "...");
  // A cut never splits a character.
  const std::string accented = std::string(63, 'a') + "\u00e9\u00e9";
  EXPECT_EQ(RpcFault::method_not_found(accented).message,
            "Method not found: " + std::string(63, 'a') + "...");
  // A name within the limit is kept whole, with no marker.
  EXPECT_EQ(RpcFault::method_not_found("x").message, "Method not found: x");
}

// A server on its own io_context thread.
struct Running {
  // A concurrency hint of 1 matches the single-threaded use of the server's io_context.
  boost::asio::io_context io{1};
  std::unique_ptr<UnixRpcServer> server;
  std::thread thread;

  explicit Running(std::unique_ptr<UnixRpcServer> s) : server(std::move(s)) {}
  void start() {
    thread = std::thread([this] {
      // The guard keeps run() going even when nothing is pending, so the loop ends only on the
      // stop() posted by the destructor.
      auto guard = boost::asio::make_work_guard(io);
      io.run();
    });
  }
  ~Running() {
    // close() is posted so it runs on the io thread, like everything else the server does. stop()
    // then ends run() despite the work guard, and the join ensures no thread still uses the server
    // when the members are destroyed.
    boost::asio::post(io, [this] {
      server->close();
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }
};

// Sends `request` on a fresh connection and reads until the server closes it.
std::string round_trip(const std::filesystem::path& path, const std::string& request) {
  // Plain blocking calls keep the client off the server's io_context and thread.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // send may take only part of a large request, such as the 100 KiB header case, so it is called
  // until all is sent or it fails.
  for (std::size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[4096];
  // Reading to end of file returns only once the server closes the connection, which post() asks
  // for with Connection: close.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

// Content-Length is the body's size in bytes.
std::string post(const std::string& body) {
  return "POST /rpc HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool reachable(const std::filesystem::path& path) {
  const std::string reply =
      round_trip(path, post(R"({"jsonrpc":"2.0","method":"echo","params":[1],"id":1})"));
  // Checks the status line and the exact echoed response text, including member order jsonrpc,
  // result, id.
  return reply.starts_with("HTTP/1.1 200") && reply.ends_with(R"({"jsonrpc":"2.0","result":[1],"id":1})");
}

class ListenerTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "rpc.sock";

  // Returns null after recording a failure, so callers ASSERT_TRUE on the result. The server is
  // bound to the Running's own io_context before its thread starts.
  std::unique_ptr<Running> start() {
    auto r = std::make_unique<Running>(nullptr);
    auto server = UnixRpcServer::listen(r->io, path_, echo_handler());
    if (!server) {
      ADD_FAILURE() << server.error().message;
      return nullptr;
    }
    r->server = std::move(*server);
    r->start();
    return r;
  }
};

TEST_F(ListenerTest, ASecondListenerIsRefusedAndLeavesTheFirstReachable) {
  auto first = start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(reachable(path_));

  boost::asio::io_context io;
  auto second = UnixRpcServer::listen(io, path_, echo_handler());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ListenErrorKind::AddressInUse);
  // The message follows the "cannot listen on PATH: ..." form.
  EXPECT_EQ(second.error().message, "cannot listen on " + path_.string() + ": Address already in use");
  EXPECT_TRUE(reachable(path_)) << "the refused listener must not take the socket away";

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The default mode is 0600, and the refused listener left the file as it was.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four threads spin on go so their listen calls overlap as closely as possible. In each of ten
// rounds, exactly one must win and the rest must get AddressInUse.
TEST_F(ListenerTest, ListenersStartedAtOnceEndWithExactlyOneReachable) {
  for (int round = 0; round < 10; ++round) {
    constexpr int kListeners = 4;
    boost::asio::io_context ios[kListeners];
    std::expected<std::unique_ptr<UnixRpcServer>, ListenError> outcomes[kListeners];
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kListeners; ++i) {
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        outcomes[i] = UnixRpcServer::listen(ios[i], path_, echo_handler());
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    int winner = -1;
    for (int i = 0; i < kListeners; ++i) {
      if (outcomes[i]) {
        EXPECT_EQ(winner, -1) << "round " << round << ": two listeners on one path";
        winner = i;
      } else {
        EXPECT_EQ(outcomes[i].error().kind, ListenErrorKind::AddressInUse) << outcomes[i].error().message;
      }
    }
    ASSERT_NE(winner, -1) << "round " << round;
    for (auto& o : outcomes) {
      if (!o) o = nullptr;  // the losers are gone before the winner is tried
    }
    // run_for bounds a hung server to 30 seconds; the posted close and stop end it sooner.
    std::thread serve([&] { ios[winner].run_for(std::chrono::seconds(30)); });
    EXPECT_TRUE(reachable(path_)) << "round " << round;
    boost::asio::post(ios[winner], [&] {
      (*outcomes[winner])->close();
      ios[winner].stop();
    });
    serve.join();
    // The file is still the one the winner bound, so close removes it.
    EXPECT_FALSE(std::filesystem::exists(path_)) << "round " << round << ": the winner removes its socket";
  }
}

TEST_F(ListenerTest, AStaleSocketIsReplacedAndAForeignOneIsNotRemoved) {
  {
    // A listener that died without closing: its socket file stays behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    // Binding without listening, then closing, leaves a socket file nobody answers on, which
    // listen treats as stale.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  boost::asio::io_context io;
  auto server = UnixRpcServer::listen(io, path_, echo_handler());
  ASSERT_TRUE(server) << server.error().message;
  EXPECT_TRUE((*server)->replaced_stale_socket());

  // Someone else's socket now sits at the path: closing leaves it alone.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (*server)->close();
  EXPECT_TRUE(std::filesystem::exists(path_));
  ::close(fd);

  // Once closed, the path can be listened on again.
  auto again = UnixRpcServer::listen(io, path_, echo_handler());
  EXPECT_TRUE(again) << again.error().message;
}

TEST_F(ListenerTest, HttpEdgesGetShortAnswers) {
  auto running = start();
  ASSERT_TRUE(running);
  // The 100 KiB header exceeds the 16 KiB cap, so it gets 431. The nested body is valid HTTP
  // carrying a JSON-RPC parse error, so it gets status 200.
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"huge header block",
       "POST /rpc HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(100u << 10, 'h') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"not http", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"other path", "GET /x HTTP/1.1\r\nHost: l\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"nested body", post(nested(100'000)), "HTTP/1.1 200 OK\r\n"},
  };
  for (const auto& c : cases) {
    const std::string reply = round_trip(path_, c.request);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply.substr(0, 200);
    // A short reply shows bad input is not echoed back.
    EXPECT_LT(reply.size(), 1000u) << c.name;
  }
  // The server still serves after every edge case.
  EXPECT_TRUE(reachable(path_));
}

}  // namespace
}  // namespace vorn::openrpc_server
