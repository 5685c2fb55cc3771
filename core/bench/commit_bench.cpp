// Commit throughput against git on the same trees, in one run.
//
// Each tree is generated once from the machine's /usr/include (real C and C++
// text), written to disk, then committed repeatedly: by us (read every file,
// CommitBuilder into a fresh repository) and by git (`git add -A && git commit`
// into a fresh .git, once with core.looseCompression=6, which is our level,
// and once with git's defaults). Every run happens in a child process, so wall
// time and peak memory are measured the same way for both. Repository / .git
// creation happens before the clock starts in both cases.
//
// The ceiling is what no commit of the tree can beat on this machine: the
// same contents, already in memory, hashed and compressed on every core and
// nothing else. "vs ceil" is our commit's time over it. "read+ceil" is the
// same work with each file read from disk (the page cache) by the thread that
// compresses it, which a commit cannot skip either: the closer yardstick.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"

namespace fs = std::filesystem;
using vorn::core::repo::CommitBuilder;
using vorn::core::repo::Repository;

namespace {

struct Tree {
  const char* name;
  int files;
  std::size_t bytes_per_file;
};

struct Sample {
  double ms;
  double cpu_ms;
  long max_rss_kb;
};

// The whole file, read the way a tool reads a user's tree: one read per file.
std::string read_file(const fs::path& p) {
  std::string data;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    const auto n = static_cast<std::size_t>(st.st_size);
    data.resize_and_overwrite(n, [fd, n](char* buf, std::size_t) {
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      return got;
    });
  }
  ::close(fd);
  return data;
}

// All of /usr/include's headers concatenated: the text the trees are cut from.
std::string corpus() {
  std::string text;
  for (const auto& e :
       fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".h" && ext != ".hpp" && !ext.empty()) continue;
    text += read_file(e.path());
    if (text.size() > 64u << 20) break;
  }
  return text;
}

void write_tree(const fs::path& root, const Tree& t, const std::string& text) {
  fs::create_directories(root);
  std::size_t offset = 0;
  for (int i = 0; i < t.files; ++i) {
    const fs::path dir = root / ("d" + std::to_string(i / 100));
    fs::create_directories(dir);
    std::ofstream out(dir / ("f" + std::to_string(i) + ".h"), std::ios::binary);
    if (t.bytes_per_file > text.size() / 2) {
      // Larger than the corpus: the corpus again and again (further apart
      // than any match distance, so it compresses like the text itself).
      for (std::size_t left = t.bytes_per_file; left > 0;) {
        const std::size_t n = std::min(left, text.size());
        out.write(text.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      continue;
    }
    if (offset + t.bytes_per_file > text.size()) offset = (offset * 7 + 13) % (text.size() / 2);
    out.write(text.data() + offset, static_cast<std::streamsize>(t.bytes_per_file));
    offset += t.bytes_per_file + 4099;  // overlapping slices would compress unrealistically well
  }
}

// Runs `argv` as a child process; its wall time and peak resident memory.
Sample in_child(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "benchmark child failed (status %d)\n", status);
    std::exit(1);
  }
  const auto cpu = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {ms, cpu(usage.ru_utime) + cpu(usage.ru_stime), usage.ru_maxrss};
}

// The heap set up as the caldrex program sets up its own before a command:
// grown in large steps, kept rather than given back, huge pages on request.
// Without it this child would pay page faults the program does not.
void prepare_heap() {
  constexpr std::size_t kHuge = 2u << 20;
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  void* probe = std::malloc(1 << 20);
  if (probe == nullptr) return;
  const auto low = (reinterpret_cast<std::uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
  const auto high = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
  if (high > low) (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_HUGEPAGE);
  std::free(probe);
}

// The builder reads every file itself, on its workers; a large one it maps
// and streams, giving the pages back as it goes.
int commit_ours(const fs::path& tree, const fs::path& db) {
  prepare_heap();
  auto repo = Repository::open(db);
  if (!repo) return 1;
  CommitBuilder b(*repo);
  b = std::move(b).message("bench").author("bench");
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    b = std::move(b).file_at(e.path().lexically_relative(tree).string(), e.path());
  }
  return std::move(b).commit() ? 0 : 1;
}

// Hashes and compresses `content` as a commit does; the bytes made, for a
// sink the compiler cannot drop.
std::size_t hash_and_compress(const std::string& content) {
  const std::string hash = vorn::core::sha3_256_hex(content);
  auto stored = vorn::core::artifact::compress(content);
  return hash.size() + (stored ? stored->size() : 0);
}

// Runs `work(i)` for every i below `count`, on every core; writes the wall
// milliseconds and the sum of what `work` returned to `out`.
template <typename Work>
int time_on_every_core(std::size_t count, const fs::path& out, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> sink{0};
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) sink += work(i);
      });
    }
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(out) << ms << ' ' << sink.load() << '\n';
  return 0;
}

// Reads the tree, then times only hashing and compressing it on every core.
int ceiling(const fs::path& tree, const fs::path& out) {
  std::vector<std::string> contents;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) contents.push_back(read_file(e.path()));
  }
  return time_on_every_core(contents.size(), out,
                            [&](std::size_t i) { return hash_and_compress(contents[i]); });
}

// Lists the tree, then times reading, hashing and compressing every file on
// every core, each worker reading the files it compresses.
int read_ceiling(const fs::path& tree, const fs::path& out) {
  std::vector<fs::path> paths;
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (e.is_regular_file()) paths.push_back(e.path());
  }
  return time_on_every_core(paths.size(), out,
                            [&](std::size_t i) { return hash_and_compress(read_file(paths[i])); });
}

// Commits `files` small distinct files (as many rows in blob, filename and
// mlink each) into the repository at `db` and writes the microseconds per
// file to `out`: with a flat cost per row this does not grow with the count.
int rows(int files, const fs::path& db, const fs::path& out) {
  auto repo = Repository::open(db);
  if (!repo) return 1;
  std::vector<std::pair<std::string, std::string>> tree;
  for (int i = 0; i < files; ++i) {
    tree.emplace_back("d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".txt",
                      "line " + std::to_string(i) + " of a small file that changes in every copy\n");
  }
  const auto start = std::chrono::steady_clock::now();
  CommitBuilder b(*repo);
  b = std::move(b).message("bench").author("bench");
  for (auto& [name, content] : tree) b = std::move(b).file(std::move(name), std::move(content));
  if (!std::move(b).commit()) return 1;
  const double us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(out) << us / files << '\n';
  return 0;
}

Sample shell(const fs::path& dir, const std::string& cmd) {
  return in_child({"/bin/sh", "-c", "cd '" + dir.string() + "' && " + cmd});
}

Sample median(std::vector<Sample> s) {
  std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  return s[s.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The measured side of "ours": a process of its own, like git's.
  if (argc == 4 && std::string(argv[1]) == "--commit") return commit_ours(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "--init") return Repository::init(argv[2]) ? 0 : 1;
  if (argc == 5 && std::string(argv[1]) == "--rows") return rows(std::atoi(argv[2]), argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "--ceiling") return ceiling(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--read-ceiling") return read_ceiling(argv[2], argv[3]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  // VORN_BENCH_ONLY=<part of a tree's name> measures just those trees.
  const char* only = std::getenv("VORN_BENCH_ONLY");
  const std::string self = fs::canonical("/proc/self/exe").string();
  char tmpl[] = "/tmp/vorn-bench-XXXXXX";
  const fs::path work = mkdtemp(tmpl);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("HOME", work.c_str(), 1);
  const std::string git = "git -c user.name=bench -c user.email=bench@example.invalid -c gc.auto=0 ";

  // One large file; VORN_BENCH_BIG_MB=1024 for a gigabyte.
  const std::size_t big_mb =
      std::getenv("VORN_BENCH_BIG_MB") ? std::atoi(std::getenv("VORN_BENCH_BIG_MB")) : 256;
  const std::string big_name = "1 x " + std::to_string(big_mb) + " MB";
  const Tree trees[] = {
      {"1 x 112 B", 1, 112},
      {"1,000 x 10 KB", 1000, 10 * 1024},
      {"10,000 x 4 KB", 10000, 4 * 1024},
      {"100 x 1 MB", 100, 1024 * 1024},
      {big_name.c_str(), 1, big_mb << 20},
  };
  // Every tree is written before anything is measured, and the corpus is gone
  // by then: children forked from a large parent would report its memory as theirs.
  {
    const std::string text = corpus();
    for (std::size_t i = 0; i < std::size(trees); ++i)
      write_tree(work / ("tree" + std::to_string(i)), trees[i], text);
  }
  ::sync();  // no write-back of the trees while the clock runs

  std::printf("commit of a tree read from disk, median of %d runs, %u cores\n", runs,
              std::thread::hardware_concurrency());
  std::printf("%-14s %6s | %8s %8s %8s %7s | %8s %7s %9s %7s | %8s %7s %8s | %7s %7s\n", "tree", "MB",
              "ours ms", "MB/s", "CPU ms", "RSS MB", "ceil ms", "vs ceil", "read+ceil", "vs r+c", "git-6 ms",
              "RSS MB", "git ms", "vs git6", "vs git");
  for (std::size_t i = 0; i < std::size(trees); ++i) {
    const Tree& t = trees[i];
    if (only != nullptr && std::string_view(t.name).find(only) == std::string_view::npos) continue;
    const fs::path tree = work / ("tree" + std::to_string(i));
    const double mb = static_cast<double>(t.files) * static_cast<double>(t.bytes_per_file) / 1e6;

    std::vector<Sample> ours, git6, gitdef;
    std::vector<double> ceil, read_ceil;
    for (int r = 0; r < runs; ++r) {
      const fs::path db = work / "db.caldrex";
      fs::remove(db);
      if (!Repository::init(db)) return 1;
      ours.push_back(in_child({self, "--commit", tree.string(), db.string()}));
      const fs::path ceil_out = work / "ceiling.txt";
      in_child({self, "--ceiling", tree.string(), ceil_out.string()});
      ceil.push_back(0);
      std::ifstream(ceil_out) >> ceil.back();
      in_child({self, "--read-ceiling", tree.string(), ceil_out.string()});
      read_ceil.push_back(0);
      std::ifstream(ceil_out) >> read_ceil.back();

      for (const auto& [samples, flags] : {std::pair{&git6, std::string("-c core.looseCompression=6 ")},
                                           std::pair{&gitdef, std::string()}}) {
        fs::remove_all(tree / ".git");
        shell(tree, "git init -q");
        samples->push_back(shell(tree, git + flags + "add -A && " + git + flags + "commit -q -m bench"));
      }
      fs::remove_all(tree / ".git");
    }
    const Sample o = median(ours), g6 = median(git6), gd = median(gitdef);
    std::sort(ceil.begin(), ceil.end());
    const double c = ceil[ceil.size() / 2];
    std::sort(read_ceil.begin(), read_ceil.end());
    const double rc = read_ceil[read_ceil.size() / 2];
    std::printf(
        "%-14s %6.1f | %8.1f %8.1f %8.1f %7.1f | %8.1f %6.2fx %9.1f %6.2fx | %8.1f %7.1f %8.1f | %6.2fx "
        "%6.2fx\n",
        t.name, mb, o.ms, mb / (o.ms / 1e3), o.cpu_ms, o.max_rss_kb / 1024.0, c, o.ms / c, rc, o.ms / rc,
        g6.ms, g6.max_rss_kb / 1024.0, gd.ms, g6.ms / o.ms, gd.ms / o.ms);
    std::fflush(stdout);
  }
  // The cost per row as the check-in grows (VORN_BENCH_ONLY=rows for just this).
  if (only == nullptr || std::string_view("rows").find(only) != std::string_view::npos) {
    std::printf("\n%-14s %10s %7s\n", "files", "us/file", "vs 10k");
    double base = 0;
    for (const int files : {10000, 100000}) {
      std::vector<double> us;
      for (int r = 0; r < runs; ++r) {
        const fs::path db = work / "rows.caldrex";
        fs::remove(db);
        if (!Repository::init(db)) return 1;
        const fs::path out = work / "rows.txt";
        in_child({self, "--rows", std::to_string(files), db.string(), out.string()});
        us.push_back(0);
        std::ifstream(out) >> us.back();
      }
      std::sort(us.begin(), us.end());
      const double m = us[us.size() / 2];
      if (base == 0) base = m;
      std::printf("%-14d %10.1f %6.2fx\n", files, m, m / base);
      std::fflush(stdout);
    }
    std::printf("files: one check-in of that many ~60-byte files (a blob, filename and mlink row each).\n");
  }
  std::printf(
      "ours: read + commit in a fresh process; git: add + commit (git-6: core.looseCompression=6).\n"
      "Repository and .git creation are not timed. vs git = git's time / ours.\n"
      "ceil: hash + compress of the contents in memory on every core, nothing else; vs ceil = ours / "
      "ceil.\n"
      "read+ceil: the same with each file read (open, read, close) by the thread that compresses it; the\n"
      "tree is listed before the clock starts. vs r+c = ours / read+ceil.\n");
  fs::remove_all(work);
  return 0;
}
