/*
 * Checks the socket path rules against chosen environment values, and drives VornProcFactory
 * against a ScriptedServer that answers with queued replies and records each request body it
 * receives. EnvGuard sets variables for one case and restores them when it goes out of scope, so
 * cases never see each other's values. FactoryTest connects a factory in SetUp to a server
 * listening at a socket in a temporary folder. restart and stop wrap the factory calls through
 * run, which captures stdout and turns the result into an error string. The table tests put in a
 * new server for each case by renaming its socket over the connected path.
 */
#include "vorn/proc_sdk/factory.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "testing/run_async.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/proc_sdk/socket.hpp"

namespace vorn::proc_sdk {
namespace {

using testing::Reply;
using testing::rpc_error;
using testing::rpc_result;
using testing::run_async;
using testing::ScriptedServer;
using testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // Restores every variable this guard touched, and unsets those that were absent before the guard
  // first set them.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        setenv(name.c_str(), old->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const char* value) {
    // Only the first set of a name records the old value, so setting the same name twice still
    // restores what was there before the guard.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // The value is copied at once, because the pointer getenv returns may not survive the setenv
      // below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // A null value means unset, which is how the tables express a missing variable; an empty
    // string still sets the variable.
    if (value) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DefaultPathTest, FromTheEnvironment) {
  // Row two shows that an empty VORN_PROC_SOCKET is returned as it is, giving an empty path. The
  // rows holding bytes that are not valid UTF-8 check that such values count as unset, so a bad
  // HOME falls through to /tmp.
  struct Case {
    const char* proc_socket;
    const char* socket_dir;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/custom.sock", "/ignored", "/home/u", "/x/custom.sock"},
      {"", nullptr, "/home/u", ""},
      {nullptr, nullptr, "/home/u", "/home/u/vorn/var/sockets/vorn_proc/rpc.sock"},
      {nullptr, nullptr, "/home/u/", "/home/u/vorn/var/sockets/vorn_proc/rpc.sock"},
      {nullptr, nullptr, nullptr, "/tmp/vorn/var/sockets/vorn_proc/rpc.sock"},
      {nullptr, "/run/s", "/home/u", "/run/s/vorn_proc/rpc.sock"},
      {nullptr, "/run/s/", "/home/u", "/run/s/vorn_proc/rpc.sock"},
      {"bad\xff", nullptr, "/home/u", "/home/u/vorn/var/sockets/vorn_proc/rpc.sock"},
      {nullptr, "bad\xff", "bad\xfe", "/tmp/vorn/var/sockets/vorn_proc/rpc.sock"},
  };
  // A fresh EnvGuard per row restores the environment before the next row, and all three variables
  // are set every time so no value from an earlier row leaks in.
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("VORN_PROC_SOCKET", c.proc_socket);
    env.set("VORN_SOCKET_DIR", c.socket_dir);
    env.set("HOME", c.home);
    EXPECT_EQ(default_path().string(), c.expected);
  }
}

// The method names of the requests a server received, in order.
std::vector<std::string> methods(const ScriptedServer& server) {
  std::vector<std::string> out;
  for (const auto& body : server.bodies()) out.push_back(Json::parse(body)["method"].get<std::string>());
  return out;
}

// A status reply is an ordinary result whose JSON holds a state and optionally a pid; the name
// only makes the scripts easier to read.
Reply status(const char* state_and_pid) { return rpc_result(state_and_pid); }

class FactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // server_ already exists when this runs, since member initializers run before SetUp, so
    // something is listening at path_ when connect is called.
    auto factory = run_async([&] { return VornProcFactoryBuilder().socket(path_).connect(); });
    ASSERT_TRUE(factory) << factory.error().message();
    // factory_ is optional because the factory only exists after the asynchronous connect above
    // succeeds.
    factory_.emplace(std::move(*factory));
  }

  // Builds service "svc" in context "core" with actions act0 to act{n-1}, each running "run". The
  // builder is moved through every step because its methods consume it, and with zero actions no
  // actions key is written.
  static ServiceBuildResult definition(int actions) {
    ServiceBuilder b("svc");
    b = std::move(b).context_name("core");
    for (int i = 0; i < actions; ++i)
      b = std::move(b).action(ActionBuilder("act" + std::to_string(i), "run"));
    return std::move(b).build();
  }

  // Runs an operation; its error text ("" on success) and what it printed.
  std::pair<std::string, std::string> run(std::function<FactoryResult<void>()> op) {
    ::testing::internal::CaptureStdout();
    auto r = run_async(op);
    std::string out = ::testing::internal::GetCapturedStdout();
    // A passing operation yields an empty error text, which is what the tables expect for a case
    // that should succeed.
    return {r ? "" : r.error().message(), out};
  }
  auto restart(int actions, std::uint64_t timeout = 30) {
    // The lambda copies actions and timeout by value alongside this, so run_async calls it with
    // stable arguments.
    return run([=, this] { return factory_->restart_service("svc", definition(actions), timeout); });
  }
  auto stop(std::uint64_t timeout = 15) {
    return run([=, this] { return factory_->stop_service("svc", timeout); });
  }

  // Declaration order matters: path_ is built from dir_, server_ listens on path_, and members are
  // initialized in this order.
  TempDir dir_;
  std::string path_ = (dir_ / "rpc.sock").string();
  std::unique_ptr<ScriptedServer> server_ = ScriptedServer::unix_socket(path_);
  std::optional<VornProcFactory> factory_;
};

// Unlike default_path, HOME "/home/u/" keeps a doubled slash here, and an unset HOME gives a root
// beginning "/vorn". An empty VORN_SOCKET_DIR is used as it is, so the component socket becomes
// "/vorn_caldrex/ui.sock".
TEST(SocketRootTest, TheComponentsRule) {
  struct Case {
    const char* socket_dir;
    const char* home;
    const char* root;
  } cases[] = {
      {nullptr, "/home/u", "/home/u/vorn/var/sockets"},
      {nullptr, "/home/u/", "/home/u//vorn/var/sockets"},
      {nullptr, nullptr, "/vorn/var/sockets"},
      {"/run/s", "/home/u", "/run/s"},
      {"", "/home/u", ""},
      {"bad\xff", "/home/u", "/home/u/vorn/var/sockets"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("VORN_SOCKET_DIR", c.socket_dir);
    env.set("HOME", c.home);
    EXPECT_EQ(socket_root(), c.root);
    EXPECT_EQ(component_socket("ui.sock"), std::string(c.root) + "/vorn_caldrex/ui.sock");
  }
}

// Two failure kinds must stay apart. A missing socket gives NoProcessManager wrapping a Connection
// error, while a reachable manager that answers with an RPC error gives Call wrapping Rpc, with
// its code kept.
TEST(ProcSdkErrorTest, NoProcessManagerIsToldFromAFault) {
  TempDir dir;
  const std::string nowhere = (dir / "none.sock").string();
  auto missing = run_async([&] { return VornProcFactoryBuilder().socket(nowhere).connect(); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ProcSdkErrorKind::NoProcessManager);
  ASSERT_TRUE(missing.error().cause());
  EXPECT_EQ(missing.error().cause()->kind(), openrpc::OpenRpcErrorKind::Connection);
  EXPECT_EQ(missing.error().message(), "failed to connect to socket " + nowhere +
                                           ": Connection error: Failed to connect to " + nowhere +
                                           ": No such file or directory");

  const std::string path = (dir / "pm.sock").string();
  auto server = ScriptedServer::unix_socket(path);
  server->push(rpc_error(R"({"code":-32000,"message":"boom"})"));
  auto factory = run_async([&] { return VornProcFactoryBuilder().socket(path).connect(); });
  ASSERT_TRUE(factory);
  // stop_service asks for the status first, so the scripted error lands on service.status, as the
  // message shows.
  auto stopped = run_async([&] { return factory->stop_service("svc", 1); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ProcSdkErrorKind::Call);
  ASSERT_TRUE(stopped.error().cause());
  EXPECT_EQ(stopped.error().cause()->kind(), openrpc::OpenRpcErrorKind::Rpc);
  EXPECT_EQ(stopped.error().cause()->code(), -32000);
  EXPECT_EQ(stopped.error().message(), "service_status failed for svc: RPC error -32000: boom");
}

TEST_F(FactoryTest, RestartSequences) {
  // The three pushed replies answer the three calls, so the default reply is not needed here.
  server_->set_default(rpc_result(R"({"ok":true,"job_id":1})"));
  server_->push(rpc_result(R"({"ok":true})"));              // service.set
  // ok false from service.restart still leads to polling. The status "running" ends the wait, and
  // the pid from that reply is printed.
  server_->push(rpc_result(R"({"job_id":3,"ok":false})"));  // service.restart: ok false is not acted on
  server_->push(status(R"({"state":"running","pid":4242})"));
  auto [error, out] = restart(0);
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, "svc started (pid: 4242)\n");
  EXPECT_EQ(methods(*server_),
            (std::vector<std::string>{"service.set", "service.restart", "service.status"}));
  const auto bodies = server_->bodies();
  // Request ids count up from 1 across calls on one client, and unset optional keys such as
  // context are left out of the params.
  EXPECT_EQ(
      bodies[0],
      R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{"name":"svc"}}},"id":1})");
  EXPECT_EQ(bodies[1], R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"svc"},"id":2})");
  EXPECT_EQ(bodies[2], R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"svc"},"id":3})");
}

// Both action.set calls come before service.set, whose actions list names them in order. The first
// status, "starting", makes the factory sleep before polling again, so the run takes at least 500
// ms. "ok" counts as started, and the missing pid prints as none.
TEST_F(FactoryTest, TwoActionsThenPollingWithOneSleep) {
  // Four replies answer act0, act1, service.set and service.restart; the result readers skip the
  // keys each one does not use.
  for (int i = 0; i < 4; ++i) server_->push(rpc_result(R"({"ok":true,"job_id":1})"));
  server_->push(status(R"({"state":"starting"})"));
  server_->push(status(R"({"state":"ok"})"));
  const auto start = std::chrono::steady_clock::now();
  auto [error, out] = restart(2);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error, "");
  EXPECT_EQ(out, "svc started (pid: none)\n");
  EXPECT_EQ(methods(*server_),
            (std::vector<std::string>{"action.set", "action.set", "service.set", "service.restart",
                                      "service.status", "service.status"}));
  const auto bodies = server_->bodies();
  EXPECT_EQ(
      bodies[0],
      R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"act0","script":"run"}},"id":1})");
  EXPECT_NE(bodies[2].find(R"("actions":["act0","act1"])"), std::string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(500));
}

// Each row gives the number of requests after which the sequence stops, and every failure prints
// nothing. With timeout 0 the deadline has already passed, so no status request is sent. A status
// error met while waiting carries no service name.
TEST_F(FactoryTest, RestartFailures) {
  const char* nope = R"({"code":-32000,"message":"nope"})";
  struct Case {
    const char* name;
    int actions;
    std::vector<Reply> replies;
    std::uint64_t timeout;
    const char* error;
    std::size_t requests;
  } cases[] = {
      {"first action.set fails",
       2,
       {rpc_error(nope)},
       30,
       "action_set failed for act0: RPC error -32000: nope",
       1},
      {"service.set fails",
       0,
       {rpc_error(nope)},
       30,
       "service_set failed for svc: RPC error -32000: nope",
       1},
      {"service.restart fails",
       0,
       {rpc_result(R"({"ok":true})"), rpc_error(nope)},
       30,
       "service_restart failed for svc: RPC error -32000: nope",
       2},
      {"status fails while waiting",
       0,
       {rpc_result(R"({"ok":true})"), rpc_result(R"({"job_id":1,"ok":true})"), rpc_error(nope)},
       30,
       "service_status failed: RPC error -32000: nope",
       3},
      {"status unreadable",
       0,
       {rpc_result(R"({"ok":true})"), rpc_result(R"({"job_id":1,"ok":true})"), rpc_result(R"({"pid":"x"})")},
       30,
       "service_status failed: Deserialization error: Failed to deserialize result: invalid value for `pid`: "
       "string "
       "\"x\", expected a signed 64-bit integer",
       3},
      {"error state",
       0,
       {rpc_result(R"({"ok":true})"), rpc_result(R"({"job_id":1,"ok":true})"),
        status(R"({"state":"error"})")},
       30,
       "svc: startup failed \u2014 state 'error'",
       3},
      {"failed state",
       0,
       {rpc_result(R"({"ok":true})"), rpc_result(R"({"job_id":1,"ok":true})"),
        status(R"({"state":"failed"})")},
       30,
       "svc: startup failed \u2014 state 'failed'",
       3},
      {"timeout 0: no status call",
       0,
       {rpc_result(R"({"ok":true})"), rpc_result(R"({"job_id":1,"ok":true})")},
       0,
       "svc: startup timeout (0s)",
       2},
  };
  for (auto& c : cases) {
    // The new server listens on a side path and then its socket is renamed over path_, so the
    // factory made in SetUp reaches a server with empty records.
    server_ = ScriptedServer::unix_socket(path_ + "." + c.name);  // a fresh record per case
    std::filesystem::remove(path_);
    std::filesystem::rename(path_ + "." + c.name, path_);
    for (auto& r : c.replies) server_->push(std::move(r));
    auto [error, out] = restart(c.actions, c.timeout);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out, "") << c.name;
    EXPECT_EQ(server_->bodies().size(), c.requests) << c.name;
  }
}

// Status "{}" has no state, which is neither success nor failure, so polling goes on until the 3 s
// deadline.
TEST_F(FactoryTest, AbsentStateKeepsPollingUntilTheDeadline) {
  server_->push(rpc_result(R"({"ok":true})"));
  server_->push(rpc_result(R"({"job_id":1,"ok":true})"));
  server_->set_default(status("{}"));
  auto [error, out] = restart(0, 3);
  EXPECT_EQ(error, "svc: startup timeout (3s)");
  // It keeps polling (a second poll comes 0.5 s after the first, well inside
  // the 3 s), and it sleeps between polls: at most one every 0.5 s.
  const auto polls = server_->bodies().size() - 2;
  // The two requests before polling are subtracted. At most one poll per 0.5 s over 3 s allows 6
  // sleeps, so at most 7 polls.
  EXPECT_GE(polls, 2u);
  EXPECT_LE(polls, 7u);
}

// Stop checks the status first: created or halted means already stopped, with no stop call. After
// the stop, exited ends the wait, created does not end it, and failed is an error.
TEST_F(FactoryTest, StopSequences) {
  const char* nope = R"({"code":7,"message":"down"})";
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::uint64_t timeout;
    const char* error;
    const char* out;
    std::vector<std::string> methods;
  } cases[] = {
      {"already stopped (created)",
       {status(R"({"state":"created"})")},
       15,
       "",
       "svc is already stopped\n",
       {"service.status"}},
      {"already stopped (halted)",
       {status(R"({"state":"halted"})")},
       15,
       "",
       "svc is already stopped\n",
       {"service.status"}},
      {"created during the wait keeps polling",
       {status(R"({"state":"running","pid":1})"), rpc_result(R"({"cancelled":1,"ok":true})"),
        status(R"({"state":"created"})"), status(R"({"state":"exited"})")},
       15,
       "",
       "svc stopped\n",
       {"service.status", "service.stop", "service.status", "service.status"}},
      {"status fails before the stop",
       {rpc_error(nope)},
       15,
       "service_status failed for svc: RPC error 7: down",
       "",
       {"service.status"}},
      {"stop fails",
       {status(R"({"state":"running"})"), rpc_error(nope)},
       15,
       "service_stop failed for svc: RPC error 7: down",
       "",
       {"service.status", "service.stop"}},
      {"status fails in the loop",
       {status(R"({"state":"running"})"), rpc_result(R"({"cancelled":0,"ok":true})"), rpc_error(nope)},
       15,
       "service_status failed: RPC error 7: down",
       "",
       {"service.status", "service.stop", "service.status"}},
      {"failed state",
       {status(R"({"state":"running"})"), rpc_result(R"({"cancelled":0,"ok":true})"),
        status(R"({"state":"failed"})")},
       15,
       "svc: stop failed \u2014 state 'failed'",
       "",
       {"service.status", "service.stop", "service.status"}},
      {"timeout 0",
       {status(R"({"state":"running"})"), rpc_result(R"({"cancelled":0,"ok":true})")},
       0,
       "svc: stop timeout (0s)",
       "",
       {"service.status", "service.stop"}},
  };
  for (auto& c : cases) {
    // The same socket swap as in the restart table, giving each case its own record of requests.
    server_ = ScriptedServer::unix_socket(path_ + ".new");
    std::filesystem::rename(path_ + ".new", path_);
    for (auto& r : c.replies) server_->push(std::move(r));
    auto [error, out] = stop(c.timeout);
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_EQ(methods(*server_), c.methods) << c.name;
  }
  // Only the last case's server remains, and its second body is the service.stop request. The
  // prefix match leaves out the id, which depends on the calls made before it.
  const auto stop_body = R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"svc"},"id":)";
  EXPECT_TRUE(server_->bodies()[1].starts_with(stop_body));
}

// vorn_proc_factory uses default_path, so pointing VORN_PROC_SOCKET at a missing file gives the
// "default socket" wording, while an explicit path gives plain "socket".
TEST(FactoryConnectTest, Targets) {
  TempDir dir;
  EnvGuard env;
  const std::string missing = (dir / "none.sock").string();
  env.set("VORN_PROC_SOCKET", missing.c_str());
  auto by_default = run_async([] { return vorn_proc_factory(); });
  ASSERT_FALSE(by_default);
  EXPECT_EQ(by_default.error().message(), "failed to connect to default socket " + missing +
                                              ": Connection error: Failed to connect to " + missing +
                                              ": No such file or directory");
  auto by_path = run_async([&] { return VornProcFactoryBuilder().socket(missing).connect(); });
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().message(), "failed to connect to socket " + missing +
                                           ": Connection error: Failed to connect to " + missing +
                                           ": No such file or directory");

  // A URL target sends nothing until used.
  auto server = ScriptedServer::loopback();
  const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/rpc";
  auto by_url = run_async([&] { return VornProcFactoryBuilder().url(url).connect(); });
  ASSERT_TRUE(by_url);
  EXPECT_TRUE(server->received().empty());
  // The first status already reports exited, so stop_service returns success without sending
  // service.stop.
  server->push(status(R"({"state":"exited"})"));
  ::testing::internal::CaptureStdout();
  auto stopped = run_async([&] { return by_url->stop_service("svc", 15); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "svc is already stopped\n");
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace vorn::proc_sdk
