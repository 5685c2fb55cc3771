// The read side of the store against git on equivalent repositories, in one
// run: 10,000 check-ins over 2,000 file paths (a tree of 100 files; each
// check-in changes two files, every fifth also replaces one path with a new
// one). Ours is called in-process; git is run as a program, so its figures
// include a process start (shown on its own as "git --version"). Also: the
// line diff on 20,000-line files, verify's throughput, and the journal-mode
// measurements behind the choice of write-ahead logging.
//
// Both repositories take a minute and a half to build, so they are kept in
// $VORN_BENCH_CACHE (default: bench-cache beside the program) between runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"
#include "vorn/core/repo/history.hpp"

namespace fs = std::filesystem;
using namespace vorn::core;
using namespace vorn::core::repo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median_ms(int runs, const std::function<void()>& fn) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    v.push_back(ms_since(t0));
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// User and system time of every thread of this process so far.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

int sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()); }

std::string file_text(int path, int version) {
  std::string s;
  for (int line = 0; line < 30; ++line) {
    s += "path " + std::to_string(path) + " version " + std::to_string(version) + " line " +
         std::to_string(line) + " some ordinary source text here\n";
  }
  return s;
}

std::string lines(int n, int seed, int change_every) {
  std::mt19937 rng(seed);
  std::string s;
  for (int i = 0; i < n; ++i) {
    const bool changed = change_every > 0 && i % change_every == 7;
    s += "    value_" + std::to_string(changed ? static_cast<int>(rng()) : i * 31 % 977) + " = compute(" +
         std::to_string(i) + ");\n";
  }
  return s;
}

// Names what build_fixture() writes: changed whenever that changes, so a
// stale cache is never used.
constexpr const char* kFixtureVersion = "history-bench-v1";

// Builds both repositories in `dir` and lists our check-in names, oldest
// first, in dir/checkins.txt; written last, so its presence marks a whole
// fixture. Returns false after printing why it failed.
bool build_fixture(const fs::path& dir, int checkins, int tree_size) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path db = dir / "db.caldrex";
  const fs::path git = dir / "git";
  std::vector<int> tree(tree_size);
  for (int i = 0; i < tree_size; ++i) tree[i] = i;
  std::vector<int> version(2000, 0);
  int next_path = tree_size;
  std::mt19937 rng(42);
  std::ofstream fi(dir / "import.txt", std::ios::binary);
  std::vector<std::string> ours;
  PoolSettings bulk;
  bulk.durable = false;
  auto t_build = Clock::now();
  {
    auto repo = Repository::init(db, bulk);
    if (!repo) return std::fprintf(stderr, "init: %s\n", repo.error().message().c_str()), false;
    for (int c = 0; c < checkins; ++c) {
      for (int k = 0; k < 2; ++k) ++version[tree[rng() % tree_size]];
      if (c % 5 == 4 && next_path < 2000) tree[rng() % tree_size] = next_path++;
      auto b = CommitBuilder(*repo).message("change " + std::to_string(c)).author("bench");
      if (!ours.empty()) b = std::move(b).parent(ours.back());
      fi << "commit refs/heads/trunk\nmark :" << c + 1 << "\ncommitter bench <b@x> " << 1600000000 + c
         << " +0000\ndata " << ("change " + std::to_string(c)).size() << "\nchange " << c << "\n";
      if (c > 0) fi << "from :" << c << "\n";
      fi << "deleteall\n";
      for (int p : tree) {
        std::string text = file_text(p, version[p]);
        fi << "M 100644 inline src/f" << p << ".c\ndata " << text.size() << "\n" << text << "\n";
        b = std::move(b).file("src/f" + std::to_string(p) + ".c", std::move(text));
      }
      auto h = std::move(b).commit();
      if (!h) return std::fprintf(stderr, "commit: %s\n", h.error().message().c_str()), false;
      ours.push_back(*h);
    }
  }
  const double build_ours = ms_since(t_build);
  fi.close();
  auto t_git = Clock::now();
  sh("git init -q -b trunk " + git.string() + " && cd " + git.string() + " && git fast-import --quiet < " +
     (dir / "import.txt").string() + " && git checkout -q trunk");
  const double build_git = ms_since(t_git);
  fs::remove(dir / "import.txt");
  std::printf("fixture built in %.1f s (ours, one commit per check-in), %.1f s (git fast-import)\n",
              build_ours / 1000, build_git / 1000);
  std::ofstream list(dir / "checkins.tmp");
  for (const auto& h : ours) list << h << '\n';
  list.close();
  fs::rename(dir / "checkins.tmp", dir / "checkins.txt");
  return true;
}

fs::path cache_root() {
  if (const char* env = std::getenv("VORN_BENCH_CACHE")) return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::temp_directory_path() / "vorn-bench-cache" : self.parent_path() / "bench-cache";
}

std::vector<std::string> read_checkins(const fs::path& dir) {
  std::vector<std::string> out;
  std::ifstream in(dir / "checkins.txt");
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // --verify: only the verify figure, for profiling it.
  const bool verify_only = argc > 1 && std::string_view(argv[1]) == "--verify";
  const fs::path root = fs::temp_directory_path() / ("vorn-history-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  constexpr int kCheckins = 10000;
  constexpr int kTree = 100;

  // ---- both repositories from one script of changes, built once ----
  const fs::path cached = cache_root() / kFixtureVersion;
  std::vector<std::string> ours = read_checkins(cached);
  if (ours.size() != kCheckins) {
    if (!build_fixture(cached, kCheckins, kTree)) return 1;
    ours = read_checkins(cached);
  }
  const fs::path db = cached / "db.caldrex";
  const fs::path git = cached / "git";
  std::printf("fixture: %d check-ins, tree of %d files, 2000 paths, in %s\n\n", kCheckins, kTree,
              cached.string().c_str());

  auto repo = Repository::open_readonly(db);
  if (!repo) return 1;
  const std::string mid = ours[kCheckins / 2];
  const std::string gitc = "cd " + git.string() + " && git ";
  const std::string file = "src/f7.c";
  const int runs = 21;
  struct Row {
    const char* what;
    double ours, git;
    const char* target;
  };
  if (!verify_only) {
    std::vector<Row> rows;
    const double git_start = median_ms(runs, [&] { sh(gitc + "--version"); });
    rows.push_back({"log, first page of 50", median_ms(runs, [&] { (void)log(*repo, {}); }),
                    median_ms(runs, [&] { sh(gitc + "log -n 50"); }), "<= 1 ms"});
    LogQuery deep;
    deep.after = ours[kCheckins / 3];
    rows.push_back({"log, page of 50 from the middle", median_ms(runs, [&] { (void)log(*repo, deep); }),
                    median_ms(runs, [&] { sh(gitc + "log -n 50 HEAD~3333"); }), "<= 1 ms"});
    rows.push_back({"check-in details", median_ms(runs, [&] { (void)checkin_details(*repo, mid); }),
                    median_ms(runs, [&] { sh(gitc + "show -s HEAD~5000 && " + gitc + "ls-tree HEAD~5000"); }),
                    "<= 1 ms"});
    rows.push_back({"file history (first 50)", median_ms(runs, [&] { (void)file_history(*repo, file, {}); }),
                    median_ms(runs, [&] { sh(gitc + "log -n 50 -- " + file); }), "<= 5 ms"});
    rows.push_back(
        {"diff of two check-ins 100 apart",
         median_ms(runs, [&] { (void)diff_checkins(*repo, ours[kCheckins - 101], ours[kCheckins - 1]); }),
         median_ms(runs, [&] { sh(gitc + "diff HEAD~100 HEAD"); }), ""});
    rows.push_back({"branches", median_ms(runs, [&] { (void)branches(*repo); }),
                    median_ms(runs, [&] { sh(gitc + "branch"); }), ""});

    const std::string a = lines(20000, 1, 0), b1 = lines(20000, 2, 100), u = lines(20000, 3, 1);
    fs::path fa = root / "a.txt", fb = root / "b.txt", fu = root / "u.txt";
    std::ofstream(fa) << a;
    std::ofstream(fb) << b1;
    std::ofstream(fu) << u;
    auto sp = [](const std::string& s) { return std::make_shared<const std::string>(s); };
    rows.push_back(
        {"diff 20k lines, 1% changed", median_ms(runs, [&] { (void)diff_contents("x", sp(a), sp(b1)); }),
         median_ms(runs, [&] { sh("git diff --no-index " + fa.string() + " " + fb.string()); }), "<= 10 ms"});
    rows.push_back(
        {"diff 20k lines, unrelated", median_ms(runs, [&] { (void)diff_contents("x", sp(a), sp(u)); }),
         median_ms(runs, [&] { sh("git diff --no-index " + fa.string() + " " + fu.string()); }), "<= 50 ms"});
    std::printf("read side, median of %d runs (git figures include its process start, %.2f ms)\n", runs,
                git_start);
    std::printf("%-34s %10s %10s %8s  %s\n", "operation", "ours ms", "git ms", "git/ours", "target");
    for (const auto& r : rows) {
      std::printf("%-34s %10.3f %10.3f %7.1fx  %s\n", r.what, r.ours, r.git, r.git / r.ours, r.target);
    }
  }

  // ---- verify ----
  const double stored_mb =
      static_cast<double>(fs::file_size(db)) / 1e6;  // the file is almost all stored content
  std::size_t problems = 0;
  // CPU time beside the wall time: on a shared machine it shows the work
  // done, whatever share of the cores the run was given.
  // The best run beside the median: on a loaded machine it is the one
  // closest to what the cores alone allow.
  std::vector<double> cpu;
  double best_ms = 1e300;
  const double verify_ms = median_ms(verify_only ? 7 : 3, [&] {
    const double c0 = cpu_ms();
    const auto t0 = Clock::now();
    problems = verify(*repo)->size();
    best_ms = std::min(best_ms, ms_since(t0));
    cpu.push_back(cpu_ms() - c0);
  });
  std::sort(cpu.begin(), cpu.end());
  const double fsck_ms = verify_only ? 0 : median_ms(3, [&] { sh(gitc + "fsck --full"); });
  std::printf(
      "\nverify: %.1f MB database in %.0f ms = %.0f MB/s (%zu problems; %.0f ms of CPU time; best run %.0f "
      "ms "
      "= %.0f MB/s); git fsck --full %.0f ms; fsck/verify %.2fx (target >= 150 MB/s)\n",
      stored_mb, verify_ms, stored_mb / (verify_ms / 1000), problems, cpu[cpu.size() / 2], best_ms,
      stored_mb / (best_ms / 1000), fsck_ms, fsck_ms / verify_ms);

  if (verify_only) {
    fs::remove_all(root);
    return 0;
  }

  // ---- journal modes ----
  std::printf(
      "\njournal mode: 100 small commits (durable), and the longest read while a 30 MB commit runs\n");
  std::printf("%-10s %14s %18s %14s\n", "mode", "ms per commit", "longest read ms", "reads done");
  std::string big;
  for (int i = 0; big.size() < (30u << 20); ++i)
    big += "line " + std::to_string(i * 7919 % 1000003) + " of text\n";
  for (bool wal : {false, true}) {
    const fs::path p = root / (wal ? "wal.caldrex" : "delete.caldrex");
    PoolSettings s;
    s.write_ahead_log = wal;
    auto r = Repository::init(p, s);
    if (!r) return 1;
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) {
      (void)CommitBuilder(*r).message("m").author("a").file("f", std::to_string(i)).commit();
    }
    const double per_commit = ms_since(t0) / 100;
    std::atomic<bool> done{false};
    double longest = 0;
    int reads = 0;
    std::thread reader([&] {
      auto ro = Repository::open(p, s);
      while (!done) {
        const auto t = Clock::now();
        auto page = log(*ro, {});
        longest = std::max(longest, ms_since(t));
        reads += page.has_value();
      }
    });
    (void)CommitBuilder(*r).message("big").author("a").file("big", big).commit();
    done = true;
    reader.join();
    std::printf("%-10s %14.2f %18.1f %14d\n", wal ? "WAL" : "DELETE", per_commit, longest, reads);
  }
  fs::remove_all(root);
  return 0;
}
