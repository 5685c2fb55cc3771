// The whole product on one machine: vorn_proc, the launcher and the two
// components, as real processes in a temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "testing/run_async.hpp"
#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/openrpc/transport.hpp"
#include "vorn/openrpc_server/server.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProgramRun;
using testing::read_file;
using testing::TempDir;

// The folder of built programs, given by the build as VORN_BIN_DIR.
const fs::path kBin = VORN_BIN_DIR;

// A program running in the background for the length of a test.
class Background {
 public:
  // Spawns `program` with the environment changed by `env`. stdout is opened for appending on
  // `log` and stderr is duplicated onto it, so both streams share one file. The char pointers
  // point into env_strings and args, which outlive the posix_spawn call.
  Background(const fs::path& program, std::vector<std::string> args, const testing::EnvChanges& env,
             const fs::path& log) {
    std::vector<std::string> env_strings = testing::environment_with(env);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), program.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  // Asks the program to end with SIGTERM and waits up to 10 s, then sends SIGKILL and waits 5 s
  // more. Once wait_exit has reaped it, pid_ is 0 and both steps are skipped.
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      wait_exit(10s);
      if (pid_ > 0) ::kill(pid_, SIGKILL);
      wait_exit(5s);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits for the program to end; its exit status, or -1 if it is still running.
  int wait_exit(std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 20 ms. A death by signal maps to 128 plus the signal number, so
    // SIGKILL gives 137.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Zero marks the child as reaped, so later kills and waits do nothing.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  // Ends the program with no chance to clean up, leaving behind files it would have removed, such
  // as its socket.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }

 private:
  pid_t pid_ = 0;
};

// Signal 0 only checks that the process exists, so a zombie still counts as alive; gone() below
// also reads /proc for that reason.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct Params {
  openrpc::Json value;
  // Round-trips the value through its text to get the ordered JSON form.
  openrpc::OrderedJson to_json() const { return openrpc::OrderedJson::parse(value.dump()); }
};

// One JSON-RPC call on a Unix socket: the response text (or the error text).
std::string call(const fs::path& socket, const std::string& body) {
  // run_async drives the asynchronous post to completion. A transport failure becomes its message,
  // so callers always get text back.
  auto r = testing::run_async([&] { return openrpc::http_post_unix(socket.string(), "/rpc", body); });
  return r ? *r : r.error().message();
}

openrpc::Json result(const fs::path& socket, const std::string& method, const openrpc::Json& params) {
  // One JSON-RPC 2.0 request with id 1; the whole parsed reply is returned, so callers pick
  // "result" or "error".
  const openrpc::Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
  return openrpc::Json::parse(call(socket, request.dump()));
}

class StackTest : public ::testing::Test {
 protected:
  // Each test gets a fresh HOME and a manager on its default socket. Setup fails with the
  // manager's log if the manager never answers.
  void SetUp() override {
    manager_ = start_manager();
    ASSERT_TRUE(manager_answers()) << read_file(home_ / "vorn_proc.log");
  }
  std::unique_ptr<Background> start_manager() {
    // HOME points at the temporary folder and both socket variables are removed, so the manager
    // derives its socket from HOME, the path pm_socket_ expects.
    const testing::EnvChanges env = {{"HOME", home_.path().string()},
                                     {"VORN_PROC_SOCKET", std::nullopt},
                                     {"VORN_SOCKET_DIR", std::nullopt}};
    return std::make_unique<Background>(kBin / "vorn_proc", std::vector<std::string>{}, env,
                                        home_ / "vorn_proc.log");
  }
  // Waits for the manager's socket to answer; a loaded machine may take a
  // while to start it, so only a stuck manager runs into the minute.
  bool manager_answers() {
    // Polls every 20 ms for up to a minute.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!openrpc_server::socket_answers(pm_socket_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return openrpc_server::socket_answers(pm_socket_);
  }
  // Runs the launcher program with one flag in the same environment as the manager, so both find
  // the same socket. `program` lets a test run a copy from a folder with scripted components.
  ProgramRun launcher(const std::string& flag, const fs::path& program = kBin / "vorn_caldrex") {
    return testing::run_program(program.string(), {flag},
                                {{"HOME", home_.path().string()},
                                 {"VORN_PROC_SOCKET", std::nullopt},
                                 {"VORN_SOCKET_DIR", std::nullopt}});
  }
  openrpc::Json status() { return status_of("vorn_caldrex"); }
  openrpc::Json status_of(const std::string& name) {
    return result(pm_socket_, "service.status", {{"name", name}})["result"];
  }
  // A folder with the launcher and the components, some of them replaced by scripts.
  fs::path bin_with(const std::map<std::string, std::string>& scripts) {
    // Named entries get the script text and owner read/write/execute; the others are copied from
    // the build, so the folder holds all three programs.
    const fs::path bin = home_ / "bin";
    fs::create_directories(bin);
    for (const char* name : {"vorn_caldrex", "vorn_caldrex_server", "vorn_caldrex_ui"}) {
      if (scripts.contains(name)) {
        std::ofstream(bin / name) << scripts.at(name);
        fs::permissions(bin / name, fs::perms::owner_all);
      } else {
        fs::copy_file(kBin / name, bin / name, fs::copy_options::overwrite_existing);
      }
    }
    return bin;
  }

  TempDir home_;
  // The sockets the manager and the components derive from HOME, checked directly by the tests.
  fs::path pm_socket_ = home_ / "vorn/var/sockets/vorn_proc/rpc.sock";
  fs::path server_socket_ = home_ / "vorn/var/sockets/vorn_caldrex/rpc.sock";
  fs::path ui_socket_ = home_ / "vorn/var/sockets/vorn_caldrex/ui.sock";
  std::unique_ptr<Background> manager_;
};

TEST_F(StackTest, StartRestartStop) {
  struct stat st {};
  // The manager's socket folder must be 0700 and its socket 0600.
  ASSERT_EQ(::stat(pm_socket_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(pm_socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto start = launcher("--start");
  ASSERT_EQ(start.status, 0) << start.err << read_file(home_ / "vorn_proc.log");
  EXPECT_NE(start.out.find("vorn_caldrex started successfully\n"), std::string::npos);
  const auto first = status();
  EXPECT_EQ(first["state"], "running");
  // The status pid is the first action's process while the service runs.
  const pid_t server_pid = first["pid"];
  EXPECT_TRUE(alive(server_pid));
  EXPECT_TRUE(openrpc_server::socket_answers(server_socket_));
  EXPECT_TRUE(openrpc_server::socket_answers(ui_socket_));
  const auto readme = result(server_socket_, "repo.cat", {{"repo", "core"}, {"file", "README.md"}});
  EXPECT_TRUE(readme["result"]["content"].get<std::string>().starts_with("# core\n\nThis is the default"));
  EXPECT_EQ(result(server_socket_, "repo.cat", {{"repo", "../etc"}, {"file", "x"}})["error"]["message"],
            "unknown repository '../etc'");
  EXPECT_EQ(result(ui_socket_, "status", openrpc::Json::object())["result"]["server_answers"], true);

  // A second start restarts the components.
  ASSERT_EQ(launcher("--start").status, 0);
  const auto second = status();
  EXPECT_EQ(second["state"], "running");
  EXPECT_NE(second["pid"], server_pid);
  EXPECT_FALSE(alive(server_pid));

  auto stop = launcher("--stop");
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "vorn_caldrex stopped\nvorn_caldrex stopped successfully\n");
  EXPECT_FALSE(alive(second["pid"].get<pid_t>()));
  // Stopping removes both component sockets.
  EXPECT_FALSE(fs::exists(server_socket_));
  EXPECT_FALSE(fs::exists(ui_socket_));
  // A second --stop reports the service as already stopped and still prints the success line.
  EXPECT_EQ(launcher("--stop").out, "vorn_caldrex is already stopped\nvorn_caldrex stopped successfully\n");
}

TEST_F(StackTest, ComponentThatExitsAtOnce) {
  // The UI component is a script that exits with 3 at once.
  const fs::path bin = bin_with({{"vorn_caldrex_ui", "#!/bin/sh\nexit 3\n"}});
  auto start = launcher("--start", bin / "vorn_caldrex");
  // The launcher exits 1 and reports the service's failed state.
  EXPECT_EQ(start.status, 1);
  // The failed state, not the 30 s startup timeout.
  EXPECT_EQ(start.err, "Failed to start vorn_caldrex: vorn_caldrex: startup failed \u2014 state 'failed'\n");
  EXPECT_FALSE(openrpc_server::socket_answers(server_socket_)) << "the other action is stopped with it";
}

TEST_F(StackTest, ComponentIgnoringSigtermIsKilled) {
  const std::string ui = (kBin / "vorn_caldrex_ui").string();
  // The UI script ignores SIGTERM, runs the real UI in the background and loops. The stop signal
  // alone does not end it, so the stop must wait out the stop timeout and then kill the tree.
  const fs::path bin =
      bin_with({{"vorn_caldrex_ui", "#!/bin/sh\ntrap '' TERM\n" + ui + " &\nwhile :; do sleep 0.1; done\n"}});
  ASSERT_EQ(launcher("--start", bin / "vorn_caldrex").status, 0) << read_file(home_ / "vorn_proc.log");
  const auto begin = std::chrono::steady_clock::now();
  auto stop = launcher("--stop", bin / "vorn_caldrex");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(stop.status, 0) << stop.err;
  // At least the 5 s stop timeout must pass before the kill.
  EXPECT_GE(took, 5s) << "the UI's stop timeout";
  EXPECT_NE(read_file(home_ / "vorn_proc.log").find("vorn_caldrex_ui ignored its stop signal; killing it"),
            std::string::npos);
}

TEST_F(StackTest, ManagerRestartsAfterSigkillAndRefusesASecondInstance) {
  // A second manager on the same HOME must refuse with exit 1 instead of taking over the live
  // socket.
  auto second = testing::run_program((kBin / "vorn_proc").string(), {}, {{"HOME", home_.path().string()}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "vorn_proc: another instance is already listening on " + pm_socket_.string() + "\n");

  // SIGKILL leaves the socket file behind. The next manager must find nobody answering on it,
  // remove it and log that.
  manager_->kill_hard();
  ASSERT_TRUE(fs::exists(pm_socket_)) << "a stale socket is left behind";
  manager_ = start_manager();
  EXPECT_TRUE(manager_answers());
  EXPECT_NE(read_file(home_ / "vorn_proc.log").find("removing stale socket"), std::string::npos);
  EXPECT_EQ(launcher("--start").status, 0);

  // SIGTERM stops the services and removes the socket.
  const pid_t server = status()["pid"];
  ::kill(manager_->pid(), SIGTERM);
  // SIGTERM makes the manager stop the services, remove its socket and exit 0 within 20 s.
  EXPECT_EQ(manager_->wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(pm_socket_));
  EXPECT_FALSE(alive(server));
}

// The JSON-RPC 2.0 error codes: parse error, invalid request, method not found and invalid params.
// Unknown names and refused definitions both map to invalid params (-32602).
TEST_F(StackTest, BadRequestsGetErrorsAndTheManagerKeepsServing) {
  struct Case {
    const char* name;
    std::string body;
    std::int64_t code;
  } cases[] = {
      {"not JSON", "{oops", -32700},
      {"not a request", "[1,2]", -32600},
      {"unknown method", R"({"jsonrpc":"2.0","method":"service.explode","params":{},"id":1})", -32601},
      {"wrong types",
       R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":5,"script":"x"}},"id":2})", -32602},
      {"missing spec", R"({"jsonrpc":"2.0","method":"action.set","params":{},"id":3})", -32602},
      {"unknown action in a service",
       R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"c","service":{"name":"s","actions":["nope"]}}},"id":4})",
       -32602},
      {"unknown service", R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"nope"},"id":5})",
       -32602},
      {"unsupported interpreter",
       R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"x","interpreter":"shell"}},"id":7})",
       -32602},
      {"bad stop signal",
       R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"name":"a","script":"x","stop_signal":"SIGNOPE"}},"id":6})",
       -32602},
  };
  for (const auto& c : cases) {
    const auto response = openrpc::Json::parse(call(pm_socket_, c.body));
    EXPECT_EQ(response["error"]["code"], c.code) << c.name << ": " << response.dump();
  }
  // Not HTTP at all: 400.
  {
    // Raw bytes sent straight on a socket, since the HTTP client cannot send anything other than
    // HTTP.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, pm_socket_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string junk = "HELLO THERE\r\n\r\n";
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    char buf[256] = {};
    const auto n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // A failed read returns -1, so the length is clamped to 0 before building the string.
    EXPECT_TRUE(std::string(buf, n > 0 ? n : 0).starts_with("HTTP/1.1 400 Bad Request\r\n")) << buf;
  }
  // A path other than /rpc: 404.
  auto garbage =
      testing::run_async([&] { return openrpc::http_post_unix(pm_socket_.string(), "/other", "{}"); });
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "Transport error: HTTP 404 Not Found from /other: no such path");
  // After every bad request the manager still answers, and a full start still works.
  EXPECT_TRUE(openrpc_server::socket_answers(pm_socket_));
  EXPECT_EQ(launcher("--start").status, 0) << "still serving";
}

// Registers the action `spec` (unless null) and the service "svc" with the
// list `actions` (absent when null); the error member's text, or "" when the
// calls succeed.
std::string define_service(const fs::path& socket, const openrpc::Json& spec, const openrpc::Json& actions) {
  // A null spec skips action.set, so the service can use actions already stored, or none.
  if (!spec.is_null()) {
    const auto r = result(socket, "action.set", {{"spec", spec}});
    if (r.contains("error")) return r["error"]["message"];
  }
  openrpc::Json service = {{"name", "svc"}};
  // A null `actions` leaves the key out entirely, a different request from an empty list.
  if (!actions.is_null()) service["actions"] = actions;
  const auto r = result(socket, "service.set", {{"config", {{"context_name", "t"}, {"service", service}}}});
  return r.contains("error") ? r["error"]["message"].get<std::string>() : "";
}

// The command is wrapped in single quotes, so it must contain none itself. A stability period of 0
// counts the action as up once launched, and a 2 s stop timeout keeps stops short.
openrpc::Json shell_action(const std::string& name, const std::string& command) {
  return {{"name", name},
          {"script", "/bin/sh -c '" + command + "'"},
          {"retry_policy", {{"stability_period_ms", 0}}},
          {"stop_timeout_ms", 2000}};
}

// Waits up to 5 s (250 × 20 ms) for text ending in a newline, so a half-written number is never
// parsed; gives 0 if none appears.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 250; ++i) {
    const std::string text = read_file(file);
    if (!text.empty() && text.back() == '\n') return std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// A process that is gone or a zombie: either way no longer running.
bool gone(pid_t pid) {
  if (!alive(pid)) return true;
  // The state letter sits two characters after the last ')', and searching from the end copes with
  // a ')' inside the process name. 'Z' marks a zombie.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

bool gone_soon(pid_t pid) {
  // Waits up to 10 s (500 × 20 ms).
  for (int i = 0; i < 500 && !gone(pid); ++i) std::this_thread::sleep_for(20ms);
  return gone(pid);
}

// Restart and stop answer only after their work is done, so status right after shows running or
// exited with no polling. The cancelled count of 2 is the two component processes ended.
TEST_F(StackTest, RestartAndStopAnswerOnceTheWorkIsDone) {
  ASSERT_EQ(launcher("--start").status, 0);
  EXPECT_EQ(status()["state"], "running");
  const auto restarted = result(pm_socket_, "service.restart", {{"name", "vorn_caldrex"}});
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
  EXPECT_EQ(status()["state"], "running") << "no poll needed after service.restart";
  const auto stopped = result(pm_socket_, "service.stop", {{"name", "vorn_caldrex"}});
  EXPECT_EQ(stopped["result"], (openrpc::Json{{"cancelled", 2}, {"ok", true}}));
  EXPECT_EQ(status()["state"], "exited") << "no poll needed after service.stop";
}

TEST_F(StackTest, ServicesWithoutActionsDoNotCrashTheManager) {
  // An absent action list and an empty one. Restart goes straight to running with nothing to
  // launch, and stop ends 0 processes.
  for (const auto& actions : {openrpc::Json(), openrpc::Json::array()}) {
    ASSERT_EQ(define_service(pm_socket_, nullptr, actions), "");
    EXPECT_TRUE(result(pm_socket_, "service.restart", {{"name", "svc"}}).contains("result"));
    EXPECT_EQ(result(pm_socket_, "service.status", {{"name", "svc"}})["result"]["state"], "running");
    EXPECT_EQ(result(pm_socket_, "service.stop", {{"name", "svc"}})["result"]["cancelled"], 0);
  }
  EXPECT_TRUE(alive(manager_->pid()));
}

// Each spec must get invalid params. No log file may appear where the path-like names would have
// put one.
TEST_F(StackTest, HostileDefinitionsAreRefused) {
  struct Case {
    const char* name;
    openrpc::Json spec;
  } cases[] = {
      {"path as a name", {{"name", "../../../escaped_log"}, {"script", "/bin/true"}}},
      {"absolute name", {{"name", (home_ / "abs").string()}, {"script", "/bin/true"}}},
      {"env name with =", {{"name", "a"}, {"script", "/bin/true"}, {"env", {{"PATH=/evil", "x"}}}}},
      {"empty env name", {{"name", "a"}, {"script", "/bin/true"}, {"env", {{"", "x"}}}}},
      {"NUL in env name", {{"name", "a"}, {"script", "/bin/true"}, {"env", {{std::string("A\0B", 3), "x"}}}}},
      {"negative delay", {{"name", "a"}, {"script", "/bin/true"}, {"retry_policy", {{"delay_ms", -1}}}}},
      {"unterminated quote", {{"name", "a"}, {"script", "/bin/echo 'oops"}}},
  };
  for (const auto& c : cases) {
    const auto r = result(pm_socket_, "action.set", {{"spec", c.spec}});
    EXPECT_EQ(r["error"]["code"], -32602) << c.name << ": " << r.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / "escaped_log.log"));
  EXPECT_FALSE(fs::exists(home_ / "vorn/escaped_log.log"));
}

TEST_F(StackTest, HugeDurationsSaturate) {
  // The delay is cut to a day, so after the first failure the retry waits a day, and restarts
  // stays at most 1 after 300 ms.
  auto spec = shell_action("slow", "exit 1");
  spec["retry_policy"] = {{"delay_ms", INT64_MAX}, {"max_attempts", 5}};
  spec["stop_timeout_ms"] = INT64_MAX;
  ASSERT_EQ(define_service(pm_socket_, spec, {"slow"}), "");
  result(pm_socket_, "service.restart", {{"name", "svc"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(status_of("svc")["restarts"], 1) << "the retry waits a day instead of wrapping round to now";

  // trap "" TERM makes the shell ignore SIGTERM. It writes its own pid for the test, then loops.
  auto stubborn = shell_action(
      "stubborn", "trap \"\" TERM; echo $$ > " + (home_ / "pid").string() + "; while :; do sleep 0.05; done");
  stubborn["stop_timeout_ms"] = INT64_MAX;
  ASSERT_EQ(define_service(pm_socket_, stubborn, {"stubborn"}), "");
  result(pm_socket_, "service.restart", {{"name", "svc"}});
  const pid_t leader = read_pid(home_ / "pid");  // SIGTERM is ignored from here on
  ASSERT_GT(leader, 0);
  result(pm_socket_, "service.stop", {{"name", "svc"}});
  std::this_thread::sleep_for(300ms);
  // The stop timeout is cut to a day, so 300 ms later the service is still stopping rather than
  // already killed.
  EXPECT_EQ(status_of("svc")["state"], "stopping") << "no SIGKILL at once from an overflowed deadline\n"
                                                   << read_file(home_ / "vorn_proc.log");
  ::kill(-leader, SIGKILL);  // its process group; the stop then completes
  for (int i = 0; i < 250 && status_of("svc")["state"] != "exited"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status_of("svc")["state"], "exited");
}

TEST_F(StackTest, OnlySocketFilesAreRemoved) {
  const fs::path file = home_ / "precious.txt";
  std::ofstream(file) << "keep me";
  const fs::path folder = home_ / "empty-folder";
  fs::create_directory(folder);
  for (const auto& path : {file, folder}) {
    // --socket naming a regular file or a folder must fail with exit 1 and leave the path
    // untouched.
    auto run = testing::run_program((kBin / "vorn_proc").string(), {"--socket", path.string()}, {});
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_NE(run.err.find("not removing " + path.string()), std::string::npos) << run.err;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
  auto spec = shell_action("k", "sleep 30");
  // The kill-other socket list names the file and the folder; starting and stopping the service
  // must leave both untouched.
  spec["kill_other"] = {{"socket", {file.string(), folder.string()}}};
  ASSERT_EQ(define_service(pm_socket_, spec, {"k"}), "");
  result(pm_socket_, "service.restart", {{"name", "svc"}});
  result(pm_socket_, "service.stop", {{"name", "svc"}});
  EXPECT_EQ(read_file(file), "keep me");
  EXPECT_TRUE(fs::exists(folder));
}

TEST_F(StackTest, FolderModesChangeOnlyOnFoldersItCreates) {
  const fs::path shared = home_ / "shared", open = home_ / "open";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  {
    // The scope ends this manager before the shared folder's mode is checked.
    Background manager(kBin / "vorn_proc", {"--socket", (shared / "pm.sock").string()}, {},
                       home_ / "shared.log");
    for (int i = 0; i < 250 && !openrpc_server::socket_answers(shared / "pm.sock"); ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(openrpc_server::socket_answers(shared / "pm.sock")) << read_file(home_ / "shared.log");
  }
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  auto refused =
      testing::run_program((kBin / "vorn_proc").string(), {"--socket", (open / "pm.sock").string()}, {});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not sticky"), std::string::npos) << refused.err;
  ASSERT_EQ(::stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(StackTest, ChildrenGetOnlyTheStandardStreams) {
  // exec replaces the shell with sleep, so the written pid is the sleep's.
  ASSERT_EQ(define_service(pm_socket_,
                           shell_action("fds", "echo $$ > " + (home_ / "pid").string() + "; exec sleep 60"),
                           {"fds"}),
            "");
  const auto restarted = result(pm_socket_, "service.restart", {{"name", "svc"}});
  ASSERT_TRUE(restarted.contains("result"));
  const pid_t child = read_pid(home_ / "pid");
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(100ms);  // past the exec of sleep
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd"))
    fds.push_back(entry.path().filename().string());
  std::sort(fds.begin(), fds.end());
  // Only the three standard descriptors may be open in the child.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

  // With the manager gone, its orphan holds nothing that keeps a new one out.
  manager_->kill_hard();
  manager_ = start_manager();
  for (int i = 0; i < 250 && !openrpc_server::socket_answers(pm_socket_); ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(openrpc_server::socket_answers(pm_socket_)) << read_file(home_ / "vorn_proc.log");
  ::kill(child, SIGKILL);
}

// The action ignores SIGTERM and starts one sleep in the background and another in a new session
// through setsid. The stop must end both, so killing only the leader's process group or session
// would miss the second.
TEST_F(StackTest, StopEndsEverythingTheActionStarted) {
  const std::string bg = (home_ / "bg").string(), detached = (home_ / "detached").string();
  ASSERT_EQ(define_service(pm_socket_,
                           shell_action("tree", "trap \"\" TERM; sleep 300 & echo $! > " + bg +
                                                    "; setsid sleep 300 & echo $! > " + detached +
                                                    "; while :; do sleep 0.05; done"),
                           {"tree"}),
            "");
  result(pm_socket_, "service.restart", {{"name", "svc"}});
  const pid_t background = read_pid(bg), session_leaver = read_pid(detached);
  ASSERT_GT(background, 0);
  ASSERT_GT(session_leaver, 0);
  result(pm_socket_, "service.stop", {{"name", "svc"}});
  EXPECT_TRUE(gone_soon(background));
  EXPECT_TRUE(gone_soon(session_leaver));
  for (int i = 0; i < 250 && status_of("svc")["state"] != "exited"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(status_of("svc")["state"], "exited");
}

TEST_F(StackTest, AChildThatForksAndExitsLeavesNothingBehindAfterAStop) {
  const std::string bg = (home_ / "bg").string();
  // The leader exits at once, leaving its background sleep. With max_attempts 1 nothing is
  // retried, yet the stop must still end the leftover.
  auto spec = shell_action("forker", "sleep 300 & echo $! > " + bg + "; exit 0");
  spec["retry_policy"] = {{"max_attempts", 1}, {"stability_period_ms", 0}};
  ASSERT_EQ(define_service(pm_socket_, spec, {"forker"}), "");
  result(pm_socket_, "service.restart", {{"name", "svc"}});
  const pid_t background = read_pid(bg);
  ASSERT_GT(background, 0);
  result(pm_socket_, "service.stop", {{"name", "svc"}});
  EXPECT_TRUE(gone_soon(background));
}

// A home folder with a space, a quote and a non-ASCII letter, through the
// launcher, the manager and the server.
TEST(AwkwardHomeTest, StartsAndStops) {
  TempDir root;
  // The folder name mixes a space, single and double quotes, and bytes above ASCII, so any step
  // that splits or quotes the path wrongly breaks the start.
  const fs::path home = root / "J\xC3\xB6rg O'Neil \"x\"";
  fs::create_directories(home);
  const testing::EnvChanges env = {
      {"HOME", home.string()}, {"VORN_PROC_SOCKET", std::nullopt}, {"VORN_SOCKET_DIR", std::nullopt}};
  const fs::path pm_socket = home / "vorn/var/sockets/vorn_proc/rpc.sock";
  Background manager(kBin / "vorn_proc", {}, env, root / "vorn_proc.log");
  for (int i = 0; i < 250 && !openrpc_server::socket_answers(pm_socket); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(openrpc_server::socket_answers(pm_socket)) << read_file(root / "vorn_proc.log");

  auto start = testing::run_program((kBin / "vorn_caldrex").string(), {"--start"}, env);
  ASSERT_EQ(start.status, 0) << start.err << read_file(root / "vorn_proc.log")
                             << read_file(home / "vorn/var/sockets/vorn_proc/logs/vorn_caldrex_server.log");
  const fs::path server_socket = home / "vorn/var/sockets/vorn_caldrex/rpc.sock";
  const auto readme = result(server_socket, "repo.cat", {{"repo", "core"}, {"file", "README.md"}});
  EXPECT_TRUE(readme["result"]["content"].get<std::string>().starts_with("# core")) << readme.dump();
  // The server creates its default repository under this HOME.
  EXPECT_TRUE(fs::exists(home / "vorn/var/caldrex/core"));
  auto stop = testing::run_program((kBin / "vorn_caldrex").string(), {"--stop"}, env);
  EXPECT_EQ(stop.status, 0) << stop.err;
}

}  // namespace
}  // namespace vorn
