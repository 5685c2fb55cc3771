// RpcSource against a scripted JSON-RPC server: identical calls made at the
// same moment reach the server once and all get its answer (errors too);
// different or successive calls each reach it.
#include "web/source.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"

namespace vorn::ui {
namespace {

using namespace asio::experimental::awaitable_operators;

// A log page with one check-in and no next cursor; the checks below read its hash and comment back
// from both answers.
constexpr const char* kPage =
    R"({"checkins":[{"hash":"ab12","time":"2026-01-01T10:00:00Z","user":"ann","comment":"first",)"
    R"("branch":"trunk","tags":[],"parents":[]}],"next":null})";

LogQuery after(std::optional<std::string> cursor) {
  LogQuery q;
  q.after = std::move(cursor);
  return q;
}

// Each case runs its two calls, then counts what reached the server. requests is 1 when the second
// call should join the first and 2 when each goes out, so joined() must be 2 - requests.
TEST(RpcSource, IdenticalCallsAtOnceShareOneAnswer) {
  using Pair = std::pair<SourceResult<LogPage>, SourceResult<LogPage>>;
  const struct {
    const char* what;
    testing::Reply reply;
    std::function<asio::awaitable<Pair>(Source&)> calls;
    std::size_t requests;
  } cases[] = {
      {"the same page at once", testing::rpc_result(kPage),
       [](Source& s) -> asio::awaitable<Pair> {
         auto [a, b] = co_await (s.log("core", after(std::nullopt)) && s.log("core", after(std::nullopt)));
         co_return Pair{std::move(a), std::move(b)};
       },
       1},
      {"a refusal at once", testing::rpc_error(R"({"code":-32004,"message":"unknown repository 'core'"})"),
       [](Source& s) -> asio::awaitable<Pair> {
         auto [a, b] = co_await (s.log("core", after(std::nullopt)) && s.log("core", after(std::nullopt)));
         co_return Pair{std::move(a), std::move(b)};
       },
       1},
      {"two pages at once", testing::rpc_result(kPage),
       [](Source& s) -> asio::awaitable<Pair> {
         // The two cursors differ, so the calls differ and neither joins the other.
         auto [a, b] = co_await (s.log("core", after(std::nullopt)) && s.log("core", after("ab12")));
         co_return Pair{std::move(a), std::move(b)};
       },
       2},
      {"the same page in turn", testing::rpc_result(kPage),
       [](Source& s) -> asio::awaitable<Pair> {
         // The second call starts only after the first has finished, so there is no call in flight
         // to join.
         auto a = co_await s.log("core", after(std::nullopt));
         auto b = co_await s.log("core", after(std::nullopt));
         co_return Pair{std::move(a), std::move(b)};
       },
       2},
  };
  for (const auto& c : cases) {
    // A fresh directory, socket and source per case keep one case's counts out of the next.
    testing::TempDir dir;
    auto server = testing::ScriptedServer::unix_socket(dir / "rpc.sock");
    server->set_default(c.reply);
    asio::io_context io;
    RpcSource source((dir / "rpc.sock").string());
    // The future holds the pair once io.run() has driven both calls to completion.
    auto done = asio::co_spawn(io, c.calls(source), asio::use_future);
    io.run();
    auto [a, b] = done.get();
    EXPECT_EQ(server->bodies().size(), c.requests) << c.what;
    EXPECT_EQ(source.sent(), c.requests) << c.what;
    EXPECT_EQ(source.joined(), 2 - c.requests) << c.what;
    ASSERT_EQ(a.has_value(), b.has_value()) << c.what;
    if (a) {
      ASSERT_EQ(a->checkins.size(), 1u) << c.what;
      ASSERT_EQ(b->checkins.size(), 1u) << c.what;
      EXPECT_EQ(a->checkins[0].comment, "first") << c.what;
      EXPECT_EQ(b->checkins[0].hash, "ab12") << c.what;
    } else {
      // A refusal reaches both callers: the joined call gets the same error kind and the server's
      // message.
      EXPECT_EQ(a.error().kind, SourceErrorKind::NotFound) << c.what;
      EXPECT_EQ(b.error().kind, SourceErrorKind::NotFound) << c.what;
      EXPECT_EQ(b.error().message, "unknown repository 'core'") << c.what;
    }
  }
}

}  // namespace
}  // namespace vorn::ui
