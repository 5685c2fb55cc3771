/*
 * Exercises OpenRpcTransport over a Unix socket and over http and https URLs against a
 * ScriptedServer, which is given replies with push() and reports what it received. Each test
 * drives the coroutine calls synchronously through run_async. The Unix tests cover wire bytes,
 * request ids, HTTP status text, fragmented and truncated answers, time and size limits,
 * concurrent calls and connect failures. The URL tests cover status handling, redirects, UTF-8
 * replacement, timeouts, refused connections, and certificate trust through an authority made with
 * openssl in SetUp.
 */
#include "vorn/openrpc/transport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <fstream>
#include <set>

#include "testing/run_async.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/openrpc/tests/expect_outcome.hpp"

namespace vorn::openrpc {
namespace {

using testing::http_response;
using testing::Reply;
using testing::rpc_result;
using testing::run_async;
using testing::ScriptedServer;
using testing::TempDir;

// The request params; they serialise as {"name":"svc"}.
struct Params {
  std::string name = "svc";
  OrderedJson to_json() const { return OrderedJson{{"name", name}}; }
};

using Result = std::expected<Json, OpenRpcError>;

// Members are initialised in declaration order, so the directory exists before path_ is formed and
// the server listens there before any test body runs.
class UnixTransportTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string path_ = (dir_ / "rpc.sock").string();
  std::unique_ptr<ScriptedServer> server_ = ScriptedServer::unix_socket(dir_ / "rpc.sock");

  std::expected<OpenRpcTransport, OpenRpcError> open(UnixSocketOptions options = {}) {
    // run_async runs the coroutine that the lambda returns and hands back its result.
    return run_async([&] { return OpenRpcTransport::unix_socket(path_, options); });
  }
  Result call(const OpenRpcTransport& t) {
    return run_async([&] { return t.call<Json>("service.status", Params{}); });
  }
};

TEST_F(UnixTransportTest, WireBytesAndIds) {
  auto transport = open();
  ASSERT_TRUE(transport) << transport.error().message();
  // Three calls on one transport, then a second transport that makes one call.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(*transport));
  auto other = open();
  ASSERT_TRUE(call(*other));

  const auto raw = server_->received();
  // Six entries: the first transport's opening probe, its three calls, the second transport's
  // probe, and its one call.
  ASSERT_EQ(raw.size(), 6u);
  EXPECT_EQ(raw[0], "") << "the probe connection sends nothing";
  for (int i = 1; i <= 3; ++i) {
    const std::string body = R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":)" +
                             std::to_string(i) + "}";
    EXPECT_TRUE(raw[i].starts_with("POST /rpc HTTP/1.1\r\n")) << raw[i];
    EXPECT_NE(raw[i].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << raw[i];
    EXPECT_NE(raw[i].find("\r\nHost: localhost\r\n"), std::string::npos) << raw[i];
    // Content-Length must equal the body's exact size, and chunked encoding must not appear.
    EXPECT_NE(raw[i].find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    EXPECT_EQ(raw[i].find("chunked"), std::string::npos);
    EXPECT_TRUE(raw[i].ends_with("\r\n\r\n" + body)) << raw[i];
  }
  EXPECT_EQ(raw[4], "");
  // The second transport's first call has id 1, so each transport numbers its requests from 1.
  EXPECT_TRUE(raw[5].ends_with(R"("id":1})")) << "a second transport counts on its own";
}

TEST_F(UnixTransportTest, AnswersAndFailures) {
  auto transport = open();
  ASSERT_TRUE(transport);
  std::string big(300, 'x');
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // nullptr: success
    bool prefix = false;
  } cases[] = {
      {"202 accepted", Reply::raw(http_response(202, R"({"jsonrpc":"2.0","result":{"a":1},"id":9})")),
       nullptr},
      {"500 with body", Reply::raw(http_response(500, "boom", "text/plain")),
       "Transport error: HTTP 500 Internal Server Error from /rpc: boom"},
      {"unknown status", Reply::raw("HTTP/1.1 555 Odd\r\nContent-Length: 2\r\n\r\nno"),
       "Transport error: HTTP 555 <unknown status code> from /rpc: no"},
      {"error body not UTF-8", Reply::raw(http_response(500, "b\xFFz")),
       "Transport error: HTTP 500 Internal Server Error from /rpc: b\xEF\xBF\xBDz"},
      {"empty body", Reply::raw(http_response(200, "")),
       "Deserialization error: Failed to parse response: ", true},
      {"body not UTF-8", Reply::raw(http_response(200, "{\"a\":\"\xFF\"}")),
       "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 6"},
      {"wrong JSON types", Reply::raw(http_response(200, R"({"jsonrpc":2,"result":{},"id":1})")),
       "Deserialization error: Failed to parse response: ", true},
      {"rpc error", testing::rpc_error(R"({"code":-32601,"message":"Method not found"})"),
       "RPC error -32601: Method not found"},
      {"closed before answering", Reply::close(),
       "Transport error: Request failed: connection closed before message completed"},
      {"closed in the body", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\""),
       "Transport error: Failed to read response body: connection closed before message completed"},
      {"garbage status line", Reply::raw("SMTP ready\r\n\r\n"), "Transport error: Request failed: ", true},
  };
  // 202 counts as success, so any 2xx does. Failure text is "HTTP <code> <reason> from /rpc:
  // <body>". A non-UTF-8 error body is replaced, but a non-UTF-8 2xx body is rejected: `{"a":"` is
  // 6 bytes, hence index 6.
  for (auto& c : cases) {
    server_->push(std::move(c.reply));
    EXPECT_TRUE(outcome_is(call(*transport), c.error, c.prefix)) << c.name;
  }
}

TEST_F(UnixTransportTest, FragmentedAnswersAreReadWhole) {
  auto transport = open();
  ASSERT_TRUE(transport);
  const std::string answer =
      http_response(200, R"({"jsonrpc":"2.0","result":{"state":"running","pid":42},"id":1})");
  const std::string failure = http_response(500, "boom", "text/plain");
  // Every value of n from 1 to 24 is tried, and both the success and the failure answer must read
  // the same as when sent whole.
  for (std::size_t n = 1; n <= 24; ++n) {
    server_->push(Reply::fragmented(answer, n));
    auto ok = call(*transport);
    ASSERT_TRUE(ok) << "n = " << n << ": " << ok.error().message();
    EXPECT_EQ((*ok)["pid"], 42) << "n = " << n;

    server_->push(Reply::fragmented(failure, n));
    EXPECT_TRUE(outcome_is(call(*transport),
                           "Transport error: HTTP 500 Internal Server Error from /rpc: boom", false))
        << "n = " << n;
  }
}

TEST_F(UnixTransportTest, BoundedInTimeAndSize) {
  // Only the calls that must time out get a short budget.
  UnixSocketOptions quick;
  quick.timeout = std::chrono::milliseconds(300);
  auto transport = open(quick);
  ASSERT_TRUE(transport);

  server_->push(Reply::silent());
  auto silent = call(*transport);
  ASSERT_FALSE(silent);
  // The timeout text names the socket path and the budget in milliseconds.
  EXPECT_EQ(silent.error().message(), "Timeout: no complete answer from " + path_ + " within 300 ms");

  // A body that never ends.
  server_->push(Reply::hold("HTTP/1.1 200 OK\r\nContent-Length: 999\r\n\r\n{"));
  auto endless = call(*transport);
  ASSERT_FALSE(endless);
  // A body cut off mid-way gives the same text, so the budget also covers reading the body.
  EXPECT_EQ(endless.error().message(), silent.error().message());

  UnixSocketOptions small;
  small.max_body = 1000;
  auto bounded = open(small);
  ASSERT_TRUE(bounded);
  // 5000 leading spaces make the body larger than the 1000-byte limit, though the JSON after them
  // is a valid answer.
  server_->push(
      Reply::raw(http_response(200, std::string(5000, ' ') + R"({"jsonrpc":"2.0","result":1,"id":1})")));
  auto huge = call(*bounded);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "Transport error: Failed to read response body: body exceeds the limit of 1000 bytes");
}

TEST_F(UnixTransportTest, ConcurrentCallsGetDistinctIds) {
  auto transport = open();
  ASSERT_TRUE(transport);
  // 16 calls share one transport from four pool threads.
  constexpr int kCalls = 16;
  std::vector<Result> results;
  {
    boost::asio::thread_pool pool(4);
    std::mutex mu;
    for (int i = 0; i < kCalls; ++i) {
      boost::asio::co_spawn(
          pool,
          [&]() -> boost::asio::awaitable<void> {
            Params params;  // not a braced temporary in the co_await: g++ 12 frees those twice
            auto r = co_await transport->call<Json>("service.status", std::move(params));
            // Coroutines finish on pool threads, so the shared vector is guarded.
            std::lock_guard lock(mu);
            results.push_back(std::move(r));
          },
          boost::asio::detached);
    }
    // Joining before the block ends waits for every call before the results are read.
    pool.join();
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCalls));
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  std::set<std::string> ids;
  for (const auto& body : server_->bodies()) ids.insert(testing::request_id(body));
  // Sixteen distinct ids that include 1 and 16 show that no id was handed out twice.
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  EXPECT_TRUE(ids.contains("1") && ids.contains(std::to_string(kCalls)));
}

TEST(UnixConnectTest, NobodyThere) {
  TempDir dir;
  // A stale socket file: bound once, nobody listening any more.
  const auto stale = (dir / "stale.sock").string();
  {
    // Binding creates the socket file, and closing leaves it behind with no listener, so a connect
    // to it is refused.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  const std::string missing = (dir / "missing.sock").string();
  // 130 bytes, longer than sun_path, so the connect fails with "File name too long".
  const std::string too_long = "/tmp/" + std::string(120, 'x') + ".sock";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {missing, "Connection error: Failed to connect to " + missing + ": No such file or directory"},
      {stale, "Connection error: Failed to connect to " + stale + ": Connection refused"},
      {too_long, "Connection error: Failed to connect to " + too_long + ": File name too long"},
  };
  for (const auto& c : cases) {
    auto t = run_async([&] { return OpenRpcTransport::unix_socket(c.path); });
    ASSERT_FALSE(t) << c.path;
    EXPECT_EQ(t.error().message(), c.error);
    // http_post_unix must report each failure with the same text as opening a transport.
    auto post = run_async([&] { return http_post_unix(c.path, "/rpc", "{}"); });
    ASSERT_FALSE(post);
    EXPECT_EQ(post.error().message(), c.error);
  }
}

// Opening succeeds while the server is up; after it is gone and its file removed, a call reports
// the connect failure of its own connection.
TEST(UnixConnectTest, ServerGoneAfterTheProbe) {
  TempDir dir;
  const auto path = dir / "rpc.sock";
  auto server = ScriptedServer::unix_socket(path);
  auto transport = run_async([&] { return OpenRpcTransport::unix_socket(path.string()); });
  ASSERT_TRUE(transport);
  server.reset();
  std::filesystem::remove(path);
  auto r = run_async([&] { return transport->call<Json>("service.status", Params{}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "Connection error: Failed to connect to " + path.string() + ": No such file or directory");
}

// ---- the URL carrier ----

TEST(HttpTransportTest, CallsAndFailures) {
  auto server = ScriptedServer::loopback();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/rpc";
  // Only the call that must time out gets a short budget.
  HttpOptions quick;
  quick.timeout = std::chrono::milliseconds(500);
  auto transport = OpenRpcTransport::http(url);
  ASSERT_TRUE(transport);
  // Both transports target the same URL; only the second has the 500 ms budget.
  auto impatient = OpenRpcTransport::http(url, quick);
  ASSERT_TRUE(impatient);

  struct Case {
    const char* name;
    Reply reply;
    const char* error;
    bool prefix = false;
    bool short_budget = false;
  } cases[] = {
      {"ok", rpc_result(R"({"ok":true})"), nullptr},
      {"404", Reply::raw(http_response(404, "nope")), "Transport error: HTTP error: 404 Not Found"},
      {"redirect is not followed",
       Reply::raw("HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"),
       "Transport error: HTTP error: 302 Found"},
      {"body not UTF-8 is replaced",
       Reply::raw(http_response(200, "{\"jsonrpc\":\"\xFF\",\"result\":1,\"id\":1}")), nullptr},
      {"slow", Reply::silent(), "Timeout: ", true, true},
  };
  for (auto& c : cases) {
    server->push(std::move(c.reply));
    const auto& t = c.short_budget ? *impatient : *transport;
    auto r = run_async([&] { return t.call<Json>("service.status", Params{}); });
    EXPECT_TRUE(outcome_is(r, c.error, c.prefix)) << c.name;
  }
  const auto raw = server->received();
  ASSERT_FALSE(raw.empty());
  EXPECT_TRUE(raw[0].starts_with("POST /rpc HTTP/1.1\r\n")) << raw[0];
  EXPECT_NE(raw[0].find("Content-Type: application/json"), std::string::npos);
  // The first recorded request is the "ok" call, so its id is 1.
  EXPECT_TRUE(raw[0].ends_with(R"("id":1})"));

  const int port = server->port();
  // Destroying the server frees the port, so the next call finds nothing listening and must fail
  // as Connection.
  server.reset();
  auto refused = OpenRpcTransport::http("http://127.0.0.1:" + std::to_string(port) + "/rpc");
  auto r = run_async([&] { return refused->call<Json>("service.status", Params{}); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OpenRpcErrorKind::Connection) << r.error().message();
}

// A certificate authority made for this test, and a server certificate for
// localhost signed by it.
class TlsTest : public ::testing::Test {
 protected:
  // Makes a one-day EC authority and a localhost certificate signed by it, valid for DNS localhost
  // and IP 127.0.0.1. A non-zero exit fails SetUp, and the test body is skipped.
  void SetUp() override {
    const std::string d = dir_.path().string();
    const std::string script =
        "cd " + d +
        " && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out "
        "ca.pem "
        "-subj /CN=vorn-test-ca -days 1 && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out "
        "server.csr "
        "-subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1' > ext.cnf && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile ext.cnf";
    ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
    // The server side of TLS uses this certificate and key.
    files_ = {d + "/server.pem", d + "/server.key"};
  }
  TempDir dir_;
  testing::TlsFiles files_;
};

TEST_F(TlsTest, TrustedCertificateOnlyWithItsAuthority) {
  auto server = ScriptedServer::loopback(&files_);
  const std::string url = "https://localhost:" + std::to_string(server->port()) + "/rpc";

  HttpOptions trusting;
  trusting.ca_file = (dir_ / "ca.pem").string();
  // Trusts only the authority made in SetUp, instead of the system store.
  auto good = OpenRpcTransport::http(url, trusting);
  auto ok = run_async([&] { return good->call<Json>("service.status", Params{}); });
  EXPECT_TRUE(ok) << ok.error().message();

  auto system_store = OpenRpcTransport::http(url);
  auto refused = run_async([&] { return system_store->call<Json>("service.status", Params{}); });
  ASSERT_FALSE(refused);
  // The system store does not hold the test authority, so verification fails, and that is reported
  // as Connection.
  EXPECT_EQ(refused.error().kind(), OpenRpcErrorKind::Connection) << refused.error().message();
}

}  // namespace
}  // namespace vorn::openrpc
