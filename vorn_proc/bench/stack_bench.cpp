// Wall time of `vorn_caldrex --start` (from stopped to its success line) and
// `--stop` with the real local stand-ins, next to the waits built into them:
// the launcher polls every 500 ms, and vorn_proc first probes an action's
// socket 50 ms after starting it, then every 200 ms until it answers.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/openrpc_server/server.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double timed_ms(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  if (vorn::testing::run_quietly(args) != 0) {
    std::fprintf(stderr, "%s %s failed\n", args[0].c_str(), args[1].c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  vorn::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  unsetenv("VORN_PROC_SOCKET");
  unsetenv("VORN_SOCKET_DIR");
  const fs::path socket = home / "vorn/var/sockets/vorn_proc/rpc.sock";
  const pid_t manager = vorn::testing::run_quietly({(bin / "vorn_proc").string()}, false);
  for (int i = 0; i < 250 && !vorn::openrpc_server::socket_answers(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const std::string launcher = (bin / "vorn_caldrex").string();
  timed_ms({launcher, "--start"});  // seeds the repository
  timed_ms({launcher, "--stop"});
  std::vector<double> starts, stops;
  for (int i = 0; i < runs; ++i) {
    starts.push_back(timed_ms({launcher, "--start"}));
    stops.push_back(timed_ms({launcher, "--stop"}));
  }
  kill(manager, SIGTERM);
  waitpid(manager, nullptr, 0);

  const double start = median(starts), stop = median(stops);
  std::printf("the whole stack (vorn_proc + server + UI), median of %d cycles\n", runs);
  std::printf("%-32s %9s %28s\n", "", "wall ms", "beyond the built-in waits");
  std::printf("%-32s %9.1f %25.1f ms  (one 500 ms poll)\n", "vorn_caldrex --start (stopped)", start,
              start - 500.0);
  std::printf("%-32s %9.1f %25.1f ms  (one 500 ms poll)\n", "vorn_caldrex --stop (running)", stop,
              stop - 500.0);
  std::printf(
      "waits: launcher poll 500 ms; readiness by health probe (50 ms, then every 200 ms), no stability "
      "window\n");
  return 0;
}
