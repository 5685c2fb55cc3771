// Wall time and peak memory of `vorn_caldrex --start` (repository already
// seeded, the process manager answering "running" at once) and `--stop`,
// side by side with `git --version` and `curl --version`, in one run.
//
// Wall time: each command spawned directly, median of N runs. Peak memory:
// each command run under GNU time (%M), median of M runs; time's own small
// footprint is the same floor for every command.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/run_program.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/openrpc/transport.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::testing::http_response;
using vorn::testing::Reply;

template <typename T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double wall_ms(const std::vector<std::string>& cmd, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (vorn::testing::run_quietly(cmd) != 0) {
      std::fprintf(stderr, "%s failed\n", cmd.front().c_str());
      std::exit(1);
    }
    samples.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median(samples);
}

long peak_kb(const std::vector<std::string>& cmd, int runs, const fs::path& scratch) {
  std::vector<long> samples;
  const std::string out = (scratch / "rss").string();
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", out};
    timed.insert(timed.end(), cmd.begin(), cmd.end());
    vorn::testing::run_quietly(timed);
    long kb = 0;
    std::ifstream(out) >> kb;
    samples.push_back(kb);
  }
  return median(samples);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string launcher = (fs::canonical("/proc/self/exe").parent_path() / "vorn_caldrex").string();
  vorn::testing::TempDir home;
  const std::string socket = (home / "pm.sock").string();

  // A process manager that answers every call at once, and is "running"
  // after a restart and "exited" after a stop.
  auto server = vorn::testing::ScriptedServer::unix_socket(socket);
  auto running = std::make_shared<std::atomic<bool>>(false);
  server->set_default(Reply::from([running](const std::string& body) {
    const auto request = vorn::openrpc::Json::parse(body);
    const std::string method = request["method"];
    std::string result = R"({"ok":true})";
    if (method == "service.restart") {
      *running = true;
      result = R"({"job_id":1,"ok":true})";
    } else if (method == "service.stop") {
      *running = false;
      result = R"({"cancelled":1,"ok":true})";
    } else if (method == "service.status") {
      result = *running ? R"({"state":"running","pid":4242})" : R"({"state":"exited"})";
    }
    return http_response(200, R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":)" +
                                  std::to_string(request["id"].get<std::uint64_t>()) + "}");
  }));
  setenv("HOME", home.path().c_str(), 1);
  setenv("VORN_PROC_SOCKET", socket.c_str(), 1);
  unsetenv("VORN_SOCKET_DIR");
  if (vorn::testing::run_quietly({launcher, "--start"}) != 0) {  // seeds the repository
    std::fprintf(stderr, "the first start failed\n");
    return 1;
  }

  struct Row {
    const char* name;
    std::vector<std::string> cmd;
    double ms = 0;
    long kb = 0;
  } rows[] = {
      {"vorn_caldrex --start", {launcher, "--start"}},
      {"vorn_caldrex --stop", {launcher, "--stop"}},
      {"git --version", {"git", "--version"}},
      {"curl --version", {"curl", "--version"}},
  };
  for (auto& r : rows) {
    wall_ms(r.cmd, 3);  // warm up
    r.ms = wall_ms(r.cmd, runs);
    r.kb = peak_kb(r.cmd, std::max(5, runs / 3), home.path());
  }
  std::printf("launcher wall time (median of %d) and peak RSS (GNU time), repository already seeded\n", runs);
  std::printf("%-22s %9s %9s %10s %10s\n", "command", "wall ms", "vs git", "peak KB", "vs curl");
  for (const auto& r : rows) {
    std::printf("%-22s %9.2f %8.2fx %10ld %9.2fx\n", r.name, r.ms, r.ms / rows[2].ms, r.kb,
                static_cast<double>(r.kb) / static_cast<double>(rows[3].kb));
  }
  std::printf(
      "targets: --start within 3x of git --version's wall time; peak memory no more than curl --version's\n");
  return 0;
}
