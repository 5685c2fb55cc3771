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

const fs::path kBin = VORN_BIN_DIR;

// A program running in the background for the length of a test.
class Background {
 public:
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
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }

 private:
  pid_t pid_ = 0;
};

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

struct Params {
  openrpc::Json value;
  openrpc::OrderedJson to_json() const { return openrpc::OrderedJson::parse(value.dump()); }
};

// One JSON-RPC call on a Unix socket: the response text (or the error text).
std::string call(const fs::path& socket, const std::string& body) {
  auto r = testing::run_async([&] { return openrpc::http_post_unix(socket.string(), "/rpc", body); });
  return r ? *r : r.error().message();
}

openrpc::Json result(const fs::path& socket, const std::string& method, const openrpc::Json& params) {
  const openrpc::Json request = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
  return openrpc::Json::parse(call(socket, request.dump()));
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = start_manager();
    ASSERT_TRUE(manager_answers()) << read_file(home_ / "vorn_proc.log");
  }
  std::unique_ptr<Background> start_manager() {
    const testing::EnvChanges env = {{"HOME", home_.path().string()},
                                     {"VORN_PROC_SOCKET", std::nullopt},
                                     {"VORN_SOCKET_DIR", std::nullopt}};
    return std::make_unique<Background>(kBin / "vorn_proc", std::vector<std::string>{}, env,
                                        home_ / "vorn_proc.log");
  }
  // Waits for the manager's socket to answer; a loaded machine may take a
  // while to start it, so only a stuck manager runs into the minute.
  bool manager_answers() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!openrpc_server::socket_answers(pm_socket_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return openrpc_server::socket_answers(pm_socket_);
  }
  ProgramRun launcher(const std::string& flag, const fs::path& program = kBin / "vorn_caldrex") {
    return testing::run_program(program.string(), {flag},
                                {{"HOME", home_.path().string()},
                                 {"VORN_PROC_SOCKET", std::nullopt},
                                 {"VORN_SOCKET_DIR", std::nullopt}});
  }
  openrpc::Json status() {
    return result(pm_socket_, "service.status", {{"name", "vorn_caldrex"}})["result"];
  }
  // A folder with the launcher and the components, some of them replaced by scripts.
  fs::path bin_with(const std::map<std::string, std::string>& scripts) {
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
  fs::path pm_socket_ = home_ / "vorn/var/sockets/vorn_proc/rpc.sock";
  fs::path server_socket_ = home_ / "vorn/var/sockets/vorn_caldrex/rpc.sock";
  fs::path ui_socket_ = home_ / "vorn/var/sockets/vorn_caldrex/ui.sock";
  std::unique_ptr<Background> manager_;
};

TEST_F(StackTest, StartRestartStop) {
  struct stat st {};
  ASSERT_EQ(::stat(pm_socket_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(pm_socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto start = launcher("--start");
  ASSERT_EQ(start.status, 0) << start.err << read_file(home_ / "vorn_proc.log");
  EXPECT_NE(start.out.find("vorn_caldrex started successfully\n"), std::string::npos);
  const auto first = status();
  EXPECT_EQ(first["state"], "running");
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
  EXPECT_FALSE(fs::exists(server_socket_));
  EXPECT_FALSE(fs::exists(ui_socket_));
  EXPECT_EQ(launcher("--stop").out, "vorn_caldrex is already stopped\nvorn_caldrex stopped successfully\n");
}

TEST_F(StackTest, ComponentThatExitsAtOnce) {
  const fs::path bin = bin_with({{"vorn_caldrex_ui", "#!/bin/sh\nexit 3\n"}});
  auto start = launcher("--start", bin / "vorn_caldrex");
  EXPECT_EQ(start.status, 1);
  // The failed state, not the 30 s startup timeout.
  EXPECT_EQ(start.err, "Failed to start vorn_caldrex: vorn_caldrex: startup failed \u2014 state 'failed'\n");
  EXPECT_FALSE(openrpc_server::socket_answers(server_socket_)) << "the other action is stopped with it";
}

TEST_F(StackTest, ComponentIgnoringSigtermIsKilled) {
  const std::string ui = (kBin / "vorn_caldrex_ui").string();
  const fs::path bin =
      bin_with({{"vorn_caldrex_ui", "#!/bin/sh\ntrap '' TERM\n" + ui + " &\nwhile :; do sleep 0.1; done\n"}});
  ASSERT_EQ(launcher("--start", bin / "vorn_caldrex").status, 0) << read_file(home_ / "vorn_proc.log");
  const auto begin = std::chrono::steady_clock::now();
  auto stop = launcher("--stop", bin / "vorn_caldrex");
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_GE(took, 5s) << "the UI's stop timeout";
  EXPECT_NE(read_file(home_ / "vorn_proc.log").find("vorn_caldrex_ui ignored its stop signal; killing it"),
            std::string::npos);
}

TEST_F(StackTest, ManagerRestartsAfterSigkillAndRefusesASecondInstance) {
  auto second = testing::run_program((kBin / "vorn_proc").string(), {}, {{"HOME", home_.path().string()}});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "vorn_proc: another instance is already listening on " + pm_socket_.string() + "\n");

  manager_->kill_hard();
  ASSERT_TRUE(fs::exists(pm_socket_)) << "a stale socket is left behind";
  manager_ = start_manager();
  EXPECT_TRUE(manager_answers());
  EXPECT_NE(read_file(home_ / "vorn_proc.log").find("removing stale socket"), std::string::npos);
  EXPECT_EQ(launcher("--start").status, 0);

  // SIGTERM stops the services and removes the socket.
  const pid_t server = status()["pid"];
  ::kill(manager_->pid(), SIGTERM);
  EXPECT_EQ(manager_->wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(pm_socket_));
  EXPECT_FALSE(alive(server));
}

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
    EXPECT_TRUE(std::string(buf, n > 0 ? n : 0).starts_with("HTTP/1.1 400 Bad Request\r\n")) << buf;
  }
  // A path other than /rpc: 404.
  auto garbage =
      testing::run_async([&] { return openrpc::http_post_unix(pm_socket_.string(), "/other", "{}"); });
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "Transport error: HTTP 404 Not Found from /other: no such path");
  EXPECT_TRUE(openrpc_server::socket_answers(pm_socket_));
  EXPECT_EQ(launcher("--start").status, 0) << "still serving";
}

}  // namespace
}  // namespace vorn
