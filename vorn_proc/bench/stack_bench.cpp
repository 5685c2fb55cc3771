// Wall time of `vorn_caldrex --start` (from stopped to its success line) and
// `--stop` with the real local stand-ins, `make run` on a built tree, and
// vorn_proc's peak memory, next to yardsticks measured in the same run (the
// launcher doing nothing: `vorn_caldrex --help`; with VORN_BASELINE_BIN set, an
// earlier build's programs through the same cycles) and to the figures other
// process managers were measured at on a machine of this kind.
//   vorn_stack_bench [CYCLES]   (default 11)
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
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
    std::fprintf(stderr, "%s %s failed\n", args[0].c_str(), args.size() > 1 ? args[1].c_str() : "");
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Spread {
  double median, low, high;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The peak resident set of `pid`, in MB, from /proc.
double peak_rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

struct Cycles {
  Spread start, stop, help;
  double rss_mb = 0;
};

// `runs` cycles of --start from stopped and --stop with the programs in `bin`,
// in a fresh HOME with a fresh vorn_proc.
Cycles measure(const fs::path& bin, int runs) {
  vorn::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const fs::path socket = home / "vorn/var/sockets/vorn_proc/rpc.sock";
  const pid_t manager = vorn::testing::run_quietly({(bin / "vorn_proc").string()}, false);
  for (int i = 0; i < 500 && !vorn::openrpc_server::socket_answers(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const std::string launcher = (bin / "vorn_caldrex").string();
  timed_ms({launcher, "--start"});  // seeds the repository
  timed_ms({launcher, "--stop"});
  std::vector<double> starts, stops, helps;
  for (int i = 0; i < runs; ++i) {
    starts.push_back(timed_ms({launcher, "--start"}));
    stops.push_back(timed_ms({launcher, "--stop"}));
    helps.push_back(timed_ms({launcher, "--help"}));
  }
  Cycles out{spread(starts), spread(stops), spread(helps), peak_rss_mb(manager)};
  kill(manager, SIGTERM);
  waitpid(manager, nullptr, 0);
  return out;
}

// `make run` on a built tree: scripts/stack.sh start, then stop; in a fresh
// home (the launcher seeds the default repository on the way) or in one
// where it ran before.
double make_run_ms(const fs::path& bin, const fs::path& source, bool seeded) {
  vorn::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const std::string script = (source / "scripts/stack.sh").string();
  setenv("BIN", bin.c_str(), 1);
  setenv("PIDFILE", (home / "vorn_proc.pid").c_str(), 1);
  if (seeded) {
    timed_ms({script, "start"});
    timed_ms({script, "stop"});
  }
  const double ms = timed_ms({script, "start"});
  timed_ms({script, "stop"});
  return ms;
}

// `make run` itself on a built tree, as a user types it: the package check,
// the build's no-op and the stack's start, in a home where it ran before.
double whole_make_run_ms(const fs::path& bin, const fs::path& source) {
  vorn::testing::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  const std::string build = "BUILD=" + bin.parent_path().string();
  const std::vector<std::string> run = {"make", "-s", "-C", source.string(), build, "run"},
                                 stop = {"make", "-s", "-C", source.string(), build, "stop"};
  timed_ms(run);
  timed_ms(stop);
  const double ms = timed_ms(run);
  timed_ms(stop);
  return ms;
}

std::string machine() {
  utsname u{};
  uname(&u);
  std::string cpu = "unknown CPU";
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("model name")) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  char text[256];
  std::snprintf(text, sizeof text, "%s, %ld cores, %s %s, load average %.1f", cpu.c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), u.sysname, u.release, load);
  return text;
}

bool installed(const char* program) {
  return vorn::testing::run_quietly({"/bin/sh", "-c", std::string("command -v ") + program}) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 11;
  const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
  unsetenv("VORN_PROC_SOCKET");
  unsetenv("VORN_SOCKET_DIR");

  const Cycles now = measure(bin, runs);
  std::optional<Cycles> before;
  if (const char* baseline = std::getenv("VORN_BASELINE_BIN"); baseline != nullptr && *baseline != '\0')
    before = measure(baseline, runs);
  const fs::path source = VORN_SOURCE_DIR;
  const double run_fresh_ms = make_run_ms(bin, source, false), run_ms = make_run_ms(bin, source, true);
  const double whole_run_ms = whole_make_run_ms(bin, source);

  // Measured side by side on a 2-core machine of this kind, daemons running.
  constexpr double kPm2Start = 333, kSupervisorStart = 233, kPm2Mb = 61, kSupervisordMb = 27;
  std::printf("the whole stack (vorn_proc + server + UI), median of %d cycles; %s\n", runs,
              machine().c_str());
  std::printf("%-34s %9s %17s %11s\n", "", "median", "range", "target");
  auto row = [](const char* what, const Spread& s, const char* target) {
    std::printf("%-34s %6.1f ms %6.1f..%6.1f ms %11s\n", what, s.median, s.low, s.high, target);
  };
  row("vorn_caldrex --start (stopped)", now.start, "<= 50 ms");
  row("vorn_caldrex --stop (running)", now.stop, "<= 30 ms");
  row("vorn_caldrex --help (floor)", now.help, "");
  std::printf("%-34s %6.1f ms %17s %11s\n", "make run (built tree, whole)", whole_run_ms, "", "<= 1000 ms");
  std::printf("%-34s %6.1f ms %17s %11s\n", "  of which stack.sh start", run_ms, "", "");
  std::printf("%-34s %6.1f ms %17s %11s\n", "make run, fresh home (seeds repo)", run_fresh_ms, "", "");
  std::printf("%-34s %6.1f MB %17s %11s\n", "vorn_proc peak RSS", now.rss_mb, "", "< 10 MB");
  std::printf("\nratios\n");
  std::printf("  --start / launcher floor            %5.2f\n", now.start.median / now.help.median);
  std::printf("  --stop  / launcher floor            %5.2f\n", now.stop.median / now.help.median);
  std::printf("  --stop slowest / median             %5.2f  (bimodal would be ~20)\n",
              now.stop.high / now.stop.median);
  if (before) {
    std::printf("  --start / earlier build (%.1f ms)   %5.2f\n", before->start.median,
                now.start.median / before->start.median);
    std::printf("  --stop  / earlier build (%.1f ms)   %5.2f\n", before->stop.median,
                now.stop.median / before->stop.median);
    std::printf("  peak RSS / earlier build (%.1f MB)   %5.2f\n", before->rss_mb,
                now.rss_mb / before->rss_mb);
  }
  const bool pm2 = installed("pm2"), supervisorctl = installed("supervisorctl");
  std::printf("  --start / pm2 start (%.0f ms)        %5.2f%s\n", kPm2Start, now.start.median / kPm2Start,
              pm2 ? "" : "  (pm2 not installed: figure measured before on a 2-core machine)");
  std::printf(
      "  --start / supervisorctl (%.0f ms)    %5.2f%s\n", kSupervisorStart,
      now.start.median / kSupervisorStart,
      supervisorctl ? "" : "  (supervisorctl not installed: figure measured before on a 2-core machine)");
  std::printf("  RSS / pm2 daemon (%.0f MB)            %5.2f\n", kPm2Mb, now.rss_mb / kPm2Mb);
  std::printf("  RSS / supervisord (%.0f MB)           %5.2f\n", kSupervisordMb, now.rss_mb / kSupervisordMb);
  return 0;
}
