// caldrex against git on the same working folders, in one run: first
// commits, status and commit after touching 100 files, status of an
// unchanged folder, a checkout of 10,000 files and `log -n 50` over 10,000
// check-ins. Every measured step runs as a child process, timed from fork
// to exit, with its peak resident memory (wait4 counts the children a shell
// waits for). Figures are medians; ratios are git's time / caldrex's.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"

namespace fs = std::filesystem;

namespace {

// One timed run of a command: wall time in milliseconds and peak resident memory in kilobytes as
// ru_maxrss gives it; report divides by 1024 to print MB.
struct Sample {
  double ms = 0;
  long rss_kb = 0;
};

// Set in main to the file named caldrex beside this program's own executable; caldrex() puts it at
// the front of every caldrex command line.
std::string g_caldrex;
// Ends with a space, so a subcommand can be appended directly, as in g_git + "status".
std::string g_git;
// The mkdtemp folder that holds every working folder, and whose home subfolder becomes HOME for
// every child.
fs::path g_work;

// /usr/include's headers, concatenated: the text the folders are cut from.
std::string corpus() {
  std::string text;
  for (const auto& e :
       fs::recursive_directory_iterator("/usr/include", fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext != ".h" && ext != ".hpp") continue;
    std::ifstream in(e.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), {});
    // The size is checked after each whole header is appended, so the text can exceed 160 << 20 =
    // 167,772,160 bytes by up to one file; its content depends on directory iteration order.
    if (text.size() > 160u << 20) break;
  }
  return text;
}

// `files` files of `bytes` each, 100 to a folder, cut from distinct places of the text.
void write_folder(const fs::path& root, int files, std::size_t bytes, const std::string& text) {
  // Each file skips 4099 bytes past its own end, so with 4096-byte files consecutive files start
  // 8,195 bytes apart.
  std::size_t offset = 0;
  for (int i = 0; i < files; ++i) {
    // Files 0 to 99 go in d0, 100 to 199 in d1, and so on; touch_some builds the same names.
    const fs::path dir = root / ("d" + std::to_string(i / 100));
    fs::create_directories(dir);
    // When the next cut would run past the end, the offset jumps into the first half of the text:
    // for a 10,000-byte text, offset 1000 becomes 7013 % 5000 = 2013.
    if (offset + bytes > text.size()) offset = (offset * 7 + 13) % (text.size() / 2);
    std::ofstream(dir / ("f" + std::to_string(i) + ".h"), std::ios::binary)
        .write(text.data() + offset, static_cast<std::streamsize>(bytes));
    offset += bytes + 4099;
  }
}

// Runs one shell command line as a child and measures it.
Sample measure(const std::string& line, bool* ok) {
  std::vector<std::string> args = {"/bin/sh", "-c", line};
  std::vector<char*> argv;
  // The strings in args outlive argv, whose nullptr end is what posix_spawn expects.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The clock starts before the spawn, so shell startup is part of every figure.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  // A spawn failure ends the runner process itself.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) != 0) std::exit(1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return {ms, usage.ru_maxrss};
}

// A child's peak memory counts the memory of the process it was started
// from, so every measured command is started by this small runner, forked
// before the benchmark loads its text: one command line in, one result out.
int g_to_runner = -1, g_from_runner = -1;

void start_runner() {
  int in[2], out[2];
  // in carries command lines to the runner, out carries replies back; fork copies the process
  // while it is still small.
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  if (::fork() == 0) {
    ::close(in[1]);
    ::close(out[0]);
    FILE* commands = ::fdopen(in[0], "r");
    char* line = nullptr;
    std::size_t cap = 0;
    while (::getline(&line, &cap, commands) > 0) {
      std::string command = line;
      // Drops the newline that sh() puts at the end of every line.
      command.pop_back();
      bool ok = false;
      const Sample s = measure(command, &ok);
      // The reply is "ok ms kb\n" with ok as 1 or 0, the format sh() parses with sscanf.
      const std::string reply =
          std::to_string(ok) + " " + std::to_string(s.ms) + " " + std::to_string(s.rss_kb) + "\n";
      // If the parent has gone, the write fails and the runner stops.
      if (::write(out[1], reply.data(), reply.size()) < 0) break;
    }
    ::_exit(0);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of in and the read end of out.
  g_to_runner = in[1];
  g_from_runner = out[0];
}

// Runs a shell command in `dir`; its wall time and peak memory. Exits on failure.
Sample sh(const fs::path& dir, const std::string& command) {
  // The folder is single-quoted for the shell, output is discarded, and the newline ends the line
  // for the runner's getline.
  const std::string line = "cd '" + dir.string() + "' && " + command + " >/dev/null\n";
  if (::write(g_to_runner, line.data(), line.size()) < 0) std::exit(1);
  std::string reply;
  char c;
  while (::read(g_from_runner, &c, 1) == 1 && c != '\n') reply += c;
  int ok = 0;
  Sample s;
  // A malformed reply or a failed command ends the whole benchmark.
  if (std::sscanf(reply.c_str(), "%d %lf %ld", &ok, &s.ms, &s.rss_kb) != 3 || !ok) {
    std::fprintf(stderr, "failed: %s", line.c_str());
    std::exit(1);
  }
  return s;
}

// Sorts a copy by time and takes the element at size / 2, the middle of 3 or 5; its memory figure
// comes from that same run, not from a median of memories.
Sample median(std::vector<Sample> s) {
  std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.ms < b.ms; });
  return s[s.size() / 2];
}

struct Row {
  std::string step;
  Sample ours, theirs;
  std::string yardstick;
};
std::vector<Row> g_rows;

void report(const std::string& step, const Sample& ours, const Sample& theirs, const std::string& yardstick) {
  g_rows.push_back({step, ours, theirs, yardstick});
  // The ratio column is git's time over caldrex's; stdout is flushed so each row appears as soon
  // as its step ends.
  std::printf("%-44s %9.1f %9.1f %7.2fx %8.1f %8.1f  %s\n", step.c_str(), ours.ms, theirs.ms,
              theirs.ms / ours.ms, ours.rss_kb / 1024.0, theirs.rss_kb / 1024.0, yardstick.c_str());
  std::fflush(stdout);
}

std::string caldrex(const std::string& args) { return g_caldrex + " --no-pager " + args; }

// A caldrex working folder and a git one holding the same files.
struct Pair {
  fs::path ours, theirs;
};

Pair fresh_pair(const std::string& name, int files, std::size_t bytes, const std::string& text) {
  // For name "first10000r0" the folders are first10000r0-c and first10000r0-g.
  const Pair p{g_work / (name + "-c"), g_work / (name + "-g")};
  sh(g_work, caldrex("init " + name));
  // Checks the new empty repository out into the caldrex folder before any files are written
  // there.
  sh(g_work, caldrex("-R " + name + " checkout " + p.ours.string()));
  write_folder(p.ours, files, bytes, text);
  fs::create_directories(p.theirs);
  sh(p.theirs, g_git + "init -q");
  // The same text and sizes give both folders byte-identical files.
  write_folder(p.theirs, files, bytes, text);
  ::sync();
  return p;
}

void first_commit(const std::string& label, int files, std::size_t bytes, const std::string& text, int runs,
                  Pair* keep) {
  std::vector<Sample> ours, theirs;
  for (int r = 0; r < runs; ++r) {
    // Holds the file count and run index: 10,000 files on run 2 give "first10000r2", a name main
    // rebuilds for its checkout step.
    const std::string name = "first" + std::to_string(files) + "r" + std::to_string(r);
    const Pair p = fresh_pair(name, files, bytes, text);
    ours.push_back(sh(p.ours, caldrex("commit -m first")));
    theirs.push_back(sh(p.theirs, g_git + "add -A && " + g_git + "commit -q -m first"));
    // Only the last run's pair is kept, so the repository main later checks out from still exists.
    if (keep != nullptr && r == runs - 1) {
      *keep = p;
    } else {
      fs::remove_all(p.ours);
      fs::remove_all(p.theirs);
      // The repository that init created is removed with the folders.
      fs::remove_all(g_work / "home/vorn/var/caldrex" / name);
    }
  }
  report("first commit, " + label, median(ours), median(theirs), "git add -A && git commit");
}

// The machine's ceiling for the same files: hash and compress on two threads, in this process.
double ceiling_ms(int files, std::size_t bytes, const std::string& text) {
  std::vector<std::string> contents;
  std::size_t offset = 0;
  for (int i = 0; i < files; ++i) {
    // The same offset walk as write_folder, so these are the same bytes the first commit stored.
    if (offset + bytes > text.size()) offset = (offset * 7 + 13) % (text.size() / 2);
    contents.emplace_back(text.substr(offset, bytes));
    offset += bytes + 4099;
  }
  std::vector<double> times;
  for (int r = 0; r < 3; ++r) {
    const auto start = std::chrono::steady_clock::now();
    // fetch_add hands each index to exactly one of the two threads.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t k; (k = next.fetch_add(1)) < contents.size();) {
        auto h = vorn::core::sha3_256_hex(contents[k]);
        auto c = vorn::core::artifact::compress(contents[k]);
        if (h.empty() || !c) std::exit(1);
      }
    };
    { std::jthread a(work), b(work); }
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // Three runs sorted: times[1] is their median.
  return times[1];
}

void touch_some(const Pair& p, int round) {
  // Files 0, 100, ..., 9900: one hundred files, the first of each folder d0 to d99.
  for (int i = 0; i < 10000; i += 100) {
    const std::string rel = "d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".h";
    for (const auto& root : {p.ours, p.theirs}) {
      // The appended line holds the round number, so every round changes the content again.
      std::ofstream(root / rel, std::ios::app) << "// touched " << round << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for a non-number, which the check below rejects.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  g_caldrex = (fs::canonical("/proc/self/exe").parent_path() / "caldrex").string();
  char tmpl[] = "/tmp/vorn-clibench-XXXXXX";
  g_work = ::mkdtemp(tmpl);
  // HOME and the git settings are set before start_runner forks, so the runner and every command
  // it starts inherit them.
  fs::create_directories(g_work / "home");
  ::setenv("HOME", (g_work / "home").c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::unsetenv("NO_COLOR");
  // Started after the environment is set and before corpus() loads its text.
  start_runner();
  // gc.auto=0 keeps git from starting automatic housekeeping during a timed step.
  g_git = "git -c user.name=bench -c user.email=bench@example.invalid -c gc.auto=0 ";

  std::printf("caldrex against git, median of %d runs (5 for the quick steps), %u cores\n", runs,
              std::thread::hardware_concurrency());
  std::printf("%-44s %9s %9s %8s %8s %8s  %s\n", "step", "caldrex", "git ms", "ratio", "cal MB", "git MB",
              "git side");
  const std::string text = corpus();

  Pair small;
  first_commit("10,000 x 4 KB", 10000, 4096, text, runs, &small);
  const double ceiling = ceiling_ms(10000, 4096, text);
  // g_rows.back() is the first-commit row just reported, so the ratio compares that commit with
  // the in-process ceiling.
  std::printf(
      "%-44s %9.1f  (hash + compress of the same files on 2 threads, in process; first commit / ceiling = "
      "%.2f)\n",
      "  ceiling, 10,000 x 4 KB", ceiling, g_rows.back().ours.ms / ceiling);
  first_commit("100 x 1 MB", 100, 1 << 20, text, runs, nullptr);

  // Status and commit after touching 100 of the 10,000 files. Both sides
  // have seen the folder once since its commit (git's index and our stat
  // cache are fresh); the files are old enough not to be racy.
  sh(small.ours, caldrex("status"));
  sh(small.theirs, g_git + "status");
  // The same pause ends every round below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::vector<Sample> os, ts, oc, tc;
    for (int r = 0; r < runs; ++r) {
      touch_some(small, r);
      os.push_back(sh(small.ours, caldrex("status")));
      ts.push_back(sh(small.theirs, g_git + "status"));
      // Each round commits after its status, so the next round's status compares against the new
      // check-in.
      oc.push_back(sh(small.ours, caldrex("commit -m touch")));
      tc.push_back(sh(small.theirs, g_git + "add -A && " + g_git + "commit -q -m touch"));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    report("status, 100 of 10,000 files touched", median(os), median(ts), "git status");
    report("commit, 100 of 10,000 files touched", median(oc), median(tc), "git add -A && git commit");
  }
  {
    // One untimed status on each side after the last commit, before the timed ones.
    sh(small.ours, caldrex("status"));
    sh(small.theirs, g_git + "status");
    std::vector<Sample> o, t;
    for (int r = 0; r < 5; ++r) {
      o.push_back(sh(small.ours, caldrex("status")));
      t.push_back(sh(small.theirs, g_git + "status"));
    }
    report("status, 10,000 files unchanged", median(o), median(t), "git status");
  }
  {
    std::vector<Sample> o, wt, ar;
    // The repository kept by first_commit for the last run, from which small's caldrex folder was
    // checked out.
    const std::string repo = "first10000r" + std::to_string(runs - 1);
    for (int r = 0; r < runs; ++r) {
      const fs::path out = g_work / ("co" + std::to_string(r));
      o.push_back(sh(g_work, caldrex("-R " + repo + " checkout " + out.string())));
      fs::remove_all(out);
      const fs::path wtp = g_work / ("wt" + std::to_string(r));
      wt.push_back(sh(small.theirs, g_git + "worktree add -q " + wtp.string()));
      // The worktree is removed each run so the next run's path is free.
      sh(small.theirs, g_git + "worktree remove --force " + wtp.string());
      const fs::path arp = g_work / ("ar" + std::to_string(r));
      fs::create_directories(arp);
      ar.push_back(sh(small.theirs, g_git + "archive HEAD | tar -x -C " + arp.string()));
      fs::remove_all(arp);
    }
    report("checkout, 10,000 x 4 KB", median(o), median(wt), "git worktree add");
    report("checkout, 10,000 x 4 KB", median(o), median(ar), "git archive | tar -x");
  }
  {
    // 10,000 check-ins of one small file each, written through the library
    // (as many commands would take minutes); git's through fast-import.
    const fs::path db = g_work / "home/vorn/var/caldrex/history/db.caldrex";
    // The folder where the repository the timed log names with -R history is expected.
    fs::create_directories(db.parent_path());
    {
      auto repo = vorn::core::repo::Repository::init(db);
      if (!repo) return 1;
      // Empty for the first check-in only, which gets no parent; each later one names the one
      // before.
      std::string parent;
      for (int i = 0; i < 10000; ++i) {
        auto b = vorn::core::repo::CommitBuilder(*repo)
                     .message("change " + std::to_string(i))
                     .author("bench")
                     .branch("trunk")
                     .file("a.txt", "version " + std::to_string(i) + "\n");
        if (!parent.empty()) b = std::move(b).parent(parent);
        auto h = std::move(b).commit();
        if (!h) {
          std::fprintf(stderr, "%s\n", h.error().message().c_str());
          return 1;
        }
        parent = *h;
      }
    }
    const fs::path git_dir = g_work / "history-g";
    fs::create_directories(git_dir);
    sh(git_dir, g_git + "init -q");
    {
      // A fast-import stream: each commit on master gets a committer time one greater than the
      // last and a data block of its message's length, then changes a.txt inline.
      std::ofstream script(g_work / "history.fi", std::ios::binary);
      for (int i = 0; i < 10000; ++i) {
        const std::string content = "version " + std::to_string(i) + "\n";
        const std::string message = "change " + std::to_string(i);
        script << "commit refs/heads/master\ncommitter bench <bench@example.invalid> " << 1700000000 + i
               << " +0000\ndata " << message.size() << "\n"
               << message << "\n";
        script << "M 100644 inline a.txt\ndata " << content.size() << "\n" << content << "\n";
      }
    }
    // The import itself is not timed.
    sh(git_dir, g_git + "fast-import --quiet < " + (g_work / "history.fi").string());
    std::vector<Sample> o, t;
    for (int r = 0; r < 5; ++r) {
      o.push_back(sh(g_work, caldrex("-R history log -n 50")));
      t.push_back(sh(git_dir, g_git + "--no-pager log -n 50"));
    }
    report("log -n 50 over 10,000 check-ins", median(o), median(t), "git log -n 50");
  }
  std::printf("ratio = git's time / caldrex's (above 1: caldrex is faster). MB = peak resident memory.\n");
  // Only a run that reaches here removes the work folder.
  fs::remove_all(g_work);
  return 0;
}
