// The repository server against git, in one run, as a user meets both:
// whole requests on the server's socket (a minimal blocking client) and
// whole client processes, beside the git commands that answer the same
// questions about the same content. Prints tables of medians and ratios.
//
//   vorn_server_bench [--checkins N] [--files N] [--runs N] [--cat-only 1]
//                     [--throughput-only 1]
//
// The fixtures: a 10 MB text file (C headers from /usr/include) in one
// check-in, and a history of N check-ins over M files (10,000 over 2,000 by
// default), each changing a few files, in both stores; the history is kept
// in $VORN_BENCH_CACHE (default: build/bench-cache) between runs.
#include <fcntl.h>
#include <locale.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history_fixture.hpp"
#include "rpc_client.hpp"
#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vorn::server_bench::post;

namespace {

const fs::path kBin = VORN_BIN_DIR;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `args` to its end with stdout and stderr discarded; its wall time in ms.
double run_ms(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const int status = vorn::testing::run_quietly(args);
  const double ms = ms_since(start);
  if (status != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return ms;
}

double median_run_ms(const std::vector<std::string>& args, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(run_ms(args));
  return median(times);
}

std::string request(const std::string& method, const std::string& params) {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}

// The answer to one request; exits when the request fails.
std::string ask(const std::string& socket, const std::string& req) {
  auto answer = post(socket, req);
  if (!answer || answer->find("\"result\"") == std::string::npos) {
    std::fprintf(stderr, "request failed: %s\n-> %s\n", req.c_str(),
                 answer ? answer->substr(0, 400).c_str() : "(no answer)");
    std::exit(1);
  }
  // Moved, not copied: a copy of a 10 MB answer into fresh pages would be
  // timed as part of the request.
  return std::move(*answer);
}

double median_request_ms(const std::string& socket, const std::string& req, int runs) {
  ask(socket, req);  // warm
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    ask(socket, req);
    times.push_back(ms_since(start));
  }
  return median(times);
}

std::string git_out(const fs::path& repo, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", repo.string()});
  auto run = vorn::testing::run_program("/usr/bin/git", args, {});
  if (run.status != 0) {
    std::fprintf(stderr, "git failed: %s\n", run.err.c_str());
    std::exit(1);
  }
  while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

// The server program on a socket of its own, until destroyed.
class Server {
 public:
  Server(const fs::path& root, const fs::path& socket_dir) {
    socket_ = (socket_dir / "vorn_caldrex" / "rpc.sock").string();
    std::vector<std::string> args = {(kBin / "vorn_caldrex_server").string(), "--path", root.string()};
    std::vector<std::string> env = vorn::testing::environment_with(
        {{"VORN_SOCKET_DIR", socket_dir.string()}, {"VORN_CALDREX_LOG", "error"}});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) std::exit(1);
    for (int i = 0; i < 1000 && !post(socket_, request("health", "{}")); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const std::string& socket() const { return socket_; }
  // A field of /proc/PID/status in kB ("VmHWM", "VmRSS").
  long status_kb(const std::string& field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
  }

  // CPU time (user + system) the server has used so far, in microseconds.
  double cpu_us() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
    }
    return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  pid_t pid_ = 0;
  std::string socket_;
};

// Whether `bytes` is valid UTF-8 without NUL bytes, as the server judges
// text (glibc's UTF-8 decoder refuses overlong forms and surrogates too).
bool is_utf8_text(std::string_view bytes) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const locale_t previous = ::uselocale(utf8);
  std::mbstate_t state{};
  bool ok = true;
  while (!bytes.empty()) {
    wchar_t c;
    const std::size_t n = std::mbrtowc(&c, bytes.data(), bytes.size(), &state);
    if (n == 0 || n > bytes.size()) {
      ok = false;
      break;
    }
    bytes.remove_prefix(n);
  }
  ::uselocale(previous);
  return ok;
}

// About `bytes` of real C text: headers from /usr/include, concatenated.
// Headers that are not UTF-8 (an old one in Latin-1) are left out, and the
// cut falls between characters: the content must go out as text, not base64.
std::string header_text(std::size_t bytes) {
  std::string out;
  std::vector<fs::path> files;
  for (const auto& e :
       fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied)) {
    if (e.is_regular_file() && e.path().extension() == ".h") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!is_utf8_text(s.view())) continue;
    out += s.view();
    if (out.size() >= bytes) break;
  }
  std::size_t cut = std::min(out.size(), bytes);
  while (cut > 0 && cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
  out.resize(cut);
  return out;
}

struct Row {
  std::string what;
  double ours;
  std::string yardstick;
  double theirs;
  std::string target;
};

void print_rows(const std::vector<Row>& rows) {
  std::printf("| %-44s | %9s | %-34s | %9s | %6s | %-22s |\n", "measure", "ours ms", "git", "git ms", "ratio",
              "target");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(11, '-').c_str(),
              std::string(36, '-').c_str(), std::string(11, '-').c_str(), std::string(8, '-').c_str(),
              std::string(24, '-').c_str());
  for (const auto& r : rows) {
    std::printf("| %-44s | %9.2f | %-34s | %9.2f | %5.2fx | %-22s |\n", r.what.c_str(), r.ours,
                r.yardstick.c_str(), r.theirs, r.theirs > 0 ? r.ours / r.theirs : 0.0, r.target.c_str());
  }
  std::fflush(stdout);
}

// CPU time (user + system) this process has used so far, in microseconds.
double own_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

struct Throughput {
  double per_second;
  // CPU time per request of the server and of the clients here: on a shared
  // machine these hold steadier than the rate.
  double server_cpu_us;
  double client_cpu_us;
};

// Requests per second with `clients` threads asking `req` for `seconds`.
Throughput throughput(const Server& server, const std::string& req, int clients, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const double server_before = server.cpu_us();
  const double own_before = own_cpu_us();
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        ask(server.socket(), req);
        ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double n = static_cast<double>(std::max(1L, done.load()));
  return {n / (ms_since(start) / 1000.0), (server.cpu_us() - server_before) / n,
          (own_cpu_us() - own_before) / n};
}

}  // namespace

int main(int argc, char** argv) {
  int checkins = 10000, files = 2000, runs = 15;
  // Only the 10 MB rows, without the history: quick to repeat under a profiler.
  bool cat_only = false;
  // Only the requests-per-second rows, for a profiler to watch the server
  // under concurrent load alone.
  bool throughput_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--checkins") == 0) checkins = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cat-only") == 0) cat_only = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--throughput-only") == 0) throughput_only = std::atoi(argv[i + 1]) != 0;
  }
  vorn::testing::TempDir dir;
  const fs::path root = dir / "repos";
  const fs::path gits = dir / "git";
  fs::create_directories(root);
  fs::create_directories(gits);

  // The 10 MB file, once in each store.
  const std::string big = header_text(10u << 20);
  {
    fs::create_directories(root / "big");
    auto repo = vorn::core::repo::Repository::init(root / "big" / "db.caldrex");
    auto hash = vorn::core::repo::CommitBuilder(*repo)
                    .message("big")
                    .author("bench")
                    .file("big.h", big)
                    .file("small.txt", "small\n")
                    .commit();
    if (!hash) {
      std::fprintf(stderr, "commit failed: %s\n", hash.error().message().c_str());
      return 1;
    }
    fs::create_directories(gits / "big");
    std::ofstream(gits / "big" / "big.h", std::ios::binary) << big;
    std::ofstream(gits / "big" / "small.txt") << "small\n";
    git_out(gits / "big", {"init", "-q"});
    git_out(gits / "big", {"add", "-A"});
    git_out(gits / "big", {"-c", "user.name=bench", "-c", "user.email=b@e", "commit", "-q", "-m", "big"});
  }
  const std::string big_blob = git_out(gits / "big", {"rev-parse", "HEAD:big.h"});
  const std::string client = (kBin / "vorn_rpc_bench_client").string();
  const std::string git_dir = (gits / "big").string();
  const auto big_rows = [&](const std::string& socket) {
    std::vector<Row> rows;
    const int slow_runs = cat_only ? runs : std::max(5, runs / 2);
    const std::string req = request("repo.cat", R"({"repo":"big","file":"big.h"})");
    rows.push_back({"repo.cat 10 MB (client process, decoded)",
                    median_run_ms({client, socket, req, "--content"}, slow_runs), "git cat-file -p BLOB",
                    median_run_ms({"git", "-C", git_dir, "cat-file", "-p", big_blob}, slow_runs), "<= 1.5x"});
    rows.push_back({"repo.cat 10 MB (request on the socket)", median_request_ms(socket, req, slow_runs),
                    "git cat-file -p BLOB", rows.back().theirs, "<= 1.5x"});
    return rows;
  };
  if (cat_only) {
    Server server(root, dir / "sockets");
    print_rows(big_rows(server.socket()));
    return 0;
  }

  std::printf("Fixture: %d check-ins over %d files; building...\n", checkins, files);
  std::fflush(stdout);
  const auto built = Clock::now();
  // Kept between runs beside the programs: building it takes minutes.
  const char* cache = std::getenv("VORN_BENCH_CACHE");
  auto fixture = vorn::server_bench::make_history(
      cache != nullptr ? fs::path(cache) : kBin.parent_path() / "bench-cache", root / "hist", gits / "hist",
      checkins, files);
  std::printf("built in %.1f s\n\n", ms_since(built) / 1000.0);

  Server server(root, dir / "sockets");
  const std::string& socket = server.socket();
  const fs::path hist_git = gits / "hist";

  const std::string log_req = request("repo.log", R"({"repo":"hist","limit":50})");
  const auto print_throughput = [&] {
    std::printf("\nrepo.log page of 50: requests per second by concurrent clients (%u cores)\n\n",
                std::thread::hardware_concurrency());
    std::printf(
        "| clients | requests/s | vs 1 client | server CPU us/request | client CPU us/request |\n"
        "|---|---|---|---|---|\n");
    ask(socket, log_req);  // warm
    double one = 0;
    for (int clients : {1, 4, 16}) {
      const Throughput t = throughput(server, log_req, clients, 3.0);
      if (clients == 1) one = t.per_second;
      std::printf("| %7d | %10.0f | %10.2fx | %21.0f | %21.0f |\n", clients, t.per_second, t.per_second / one,
                  t.server_cpu_us, t.client_cpu_us);
      std::fflush(stdout);
    }
  };
  if (throughput_only) {
    print_throughput();
    return 0;
  }

  std::vector<Row> rows = big_rows(socket);
  const std::string small_req =
      request("repo.cat", R"({"repo":"hist","file":")" + fixture.small_file + R"("})");
  rows.push_back({"small file, latest of history (process)",
                  median_run_ms({client, socket, small_req, "--content"}, runs), "git show HEAD:FILE",
                  median_run_ms({"git", "-C", hist_git.string(), "show", "HEAD:" + fixture.small_file}, runs),
                  "<= 1.0x"});
  rows.push_back({"small file, latest of history (request)", median_request_ms(socket, small_req, runs),
                  "git show HEAD:FILE", rows.back().theirs, "<= 1.0x"});
  rows.push_back({"repo.log page of 50 (request)", median_request_ms(socket, log_req, runs), "git log -n 50",
                  median_run_ms({"git", "-C", hist_git.string(), "log", "-n", "50"}, runs), "<= 2 ms"});
  const std::string mid = fixture.checkins[fixture.checkins.size() / 2];
  const std::string mid_git = fixture.git_commits[fixture.git_commits.size() / 2];
  rows.push_back({"repo.checkin (request)",
                  median_request_ms(
                      socket, request("repo.checkin", R"({"repo":"hist","checkin":")" + mid + R"("})"), runs),
                  "git show --stat COMMIT",
                  median_run_ms({"git", "-C", hist_git.string(), "show", "--stat", mid_git}, runs),
                  "<= 2 ms"});
  rows.push_back(
      {"repo.history of a file, page of 50 (request)",
       median_request_ms(
           socket,
           request("repo.history", R"({"repo":"hist","limit":50,"file":")" + fixture.busy_file + R"("})"),
           runs),
       "git log -n 50 -- FILE",
       median_run_ms({"git", "-C", hist_git.string(), "log", "-n", "50", "--", fixture.busy_file}, runs),
       "<= 10 ms"});
  const std::string from = fixture.checkins[fixture.checkins.size() / 2 - 10];
  const std::string from_git = fixture.git_commits[fixture.git_commits.size() / 2 - 10];
  rows.push_back(
      {"repo.diff across 10 check-ins (request)",
       median_request_ms(
           socket, request("repo.diff", R"({"repo":"hist","from":")" + from + R"(","to":")" + mid + R"("})"),
           runs),
       "git diff A B", median_run_ms({"git", "-C", hist_git.string(), "diff", from_git, mid_git}, runs),
       "store's + writing"});
  std::printf("Whole requests (median of %d; git as whole processes)\n\n", runs);
  print_rows(rows);

  print_throughput();

  // Memory: a fresh server, 16 clients reading the 10 MB file at once.
  {
    Server fresh(root, dir / "sockets-rss");
    const long before = fresh.status_kb("VmRSS");
    const std::string req = request("repo.cat", R"({"repo":"big","file":"big.h"})");
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back([&] { ask(fresh.socket(), req); });
    for (auto& t : threads) t.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::printf("\nPeak memory of the server under 16 concurrent 10 MB reads\n\n");
    std::printf("| at start | peak (VmHWM) | after (VmRSS) |\n|---|---|---|\n");
    std::printf("| %5ld MB | %9ld MB | %10ld MB |\n", before / 1024, fresh.status_kb("VmHWM") / 1024,
                fresh.status_kb("VmRSS") / 1024);
  }
  return 0;
}
