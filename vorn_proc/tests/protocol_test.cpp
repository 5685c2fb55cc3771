// The wire side: script words, what a definition may hold, and the file
// handling around the socket.
#include "protocol.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <fstream>
#include <thread>

#include "host.hpp"
#include "testing/temp_dir.hpp"

namespace vorn::vorn_proc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using Words = std::vector<std::string>;

TEST(SplitWordsTest, FollowsShellQuotingWithoutExpanding) {
  struct Case {
    const char* script;
    Words words;
  } cases[] = {
      {"/bin/prog", {"/bin/prog"}},
      {"  /bin/prog   --path\t/a/b \n", {"/bin/prog", "--path", "/a/b"}},
      {"prog --path '/home/J D/x'", {"prog", "--path", "/home/J D/x"}},
      {R"(prog "/home/O'Neil/x")", {"prog", "/home/O'Neil/x"}},
      {R"(prog '/home/O'\''Neil/x')", {"prog", "/home/O'Neil/x"}},
      {R"(prog /home/J\ D)", {"prog", "/home/J D"}},
      {R"(prog "a\"b\\c\$d\e")", {"prog", R"(a"b\c$d\e)"}},
      {"prog '' \"\"", {"prog", "", ""}},
      {"prog $HOME ~ *.txt `x` $(y)", {"prog", "$HOME", "~", "*.txt", "`x`", "$(y)"}},
      {"prog a\\\nb", {"prog", "ab"}},
      {"prog /home/J\xC3\xB6rg", {"prog", "/home/J\xC3\xB6rg"}},
      {"prog 'a'\"b\"c", {"prog", "abc"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto words = split_words(c.script);
    ASSERT_TRUE(words) << c.script << ": " << words.error();
    EXPECT_EQ(*words, c.words) << c.script;
  }
  // The scripts that must fail: a single or double quote never closed, a trailing backslash with
  // nothing to escape, and a double-quoted word whose last quote is escaped and so never closes.
  for (const char* bad : {"prog 'open", "prog \"open", "prog trailing\\", "prog \"a\\\""}) {
    EXPECT_FALSE(split_words(bad)) << bad;
  }
}

// A spec that passes on its own, so each case below changes one field and its refusal can only
// come from that field.
proc_sdk::ActionSpec spec(std::string name = "act", std::string script = "/bin/prog") {
  return proc_sdk::ActionSpec{.name = std::move(name), .script = std::move(script)};
}

// Every case must be refused, and the reason must contain the expected text, so the test pins
// which rule fired rather than only that some rule did.
TEST(ActionFromSpecTest, RefusesWhatIsUnsafe) {
  struct Case {
    const char* name;
    proc_sdk::ActionSpec spec;
    // Matched as a substring of the error, so the wording around it may change freely.
    const char* expected;  // part of the reason
  } cases[] = {
      {"path in the name", spec("../../../escaped_log"), "plain name"},
      {"absolute name", spec("/tmp/x"), "plain name"},
      {"dot dot", spec(".."), "plain name"},
      {"empty name", spec(""), "plain name"},
      {"no program", spec("a", "   "), "names no program"},
      {"empty program", spec("a", "'' x"), "empty program"},
      {"open quote", spec("a", "prog 'x"), "unterminated"},
      {"env name with =",
       [] {
         auto s = spec();
         // Joined as NAME=VALUE for the child's environment, this name would read as the variable
         // PATH with a different value, so the name itself must be refused.
         s.env = std::map<std::string, std::string>{{"PATH=/evil", "x"}};
         return s;
       }(),
       "`env` names"},
      {"empty env name",
       [] {
         auto s = spec();
         s.env = std::map<std::string, std::string>{{"", "x"}};
         return s;
       }(),
       "`env` names"},
      {"NUL in env name",
       [] {
         auto s = spec();
         // Built with an explicit length so the embedded NUL is kept; a plain literal would end at
         // it and the case would test nothing.
         s.env = std::map<std::string, std::string>{{std::string("A\0B", 3), "x"}};
         return s;
       }(),
       "`env` names"},
      {"NUL in env value",
       [] {
         auto s = spec();
         s.env = std::map<std::string, std::string>{{"A", std::string("x\0y", 3)}};
         return s;
       }(),
       "NUL"},
      {"negative stop timeout",
       [] {
         auto s = spec();
         // Negative durations are refused outright, unlike oversized ones, which are cut down.
         s.stop_timeout_ms = -1;
         return s;
       }(),
       "must not be negative"},
      {"negative delay",
       [] {
         auto s = spec();
         // The most negative value must be refused just like -1, not wrapped or clamped into a
         // valid delay.
         s.retry_policy = proc_sdk::RetryPolicy{.delay_ms = INT64_MIN};
         return s;
       }(),
       "must not be negative"},
      {"unknown signal",
       [] {
         auto s = spec();
         s.stop_signal = "SIGNOPE";
         return s;
       }(),
       "stop_signal"},
      {"interpreter",
       [] {
         auto s = spec();
         // Only direct exec of the split words is accepted; naming any interpreter is refused.
         s.interpreter = "bash";
         return s;
       }(),
       "only `exec`"},
  };
  for (const auto& c : cases) {
    const auto action = action_from_spec(c.spec);
    ASSERT_FALSE(action) << c.name;
    EXPECT_NE(action.error().find(c.expected), std::string::npos) << c.name << ": " << action.error();
  }
}

// Every out-of-range setting is cut to a bound instead of overflowing. Durations become
// kMaxDuration, attempts become one million, a zero interval becomes 10 ms, and negative retries
// become 0.
TEST(ActionFromSpecTest, HugeDurationsSaturateInsteadOfWrapping) {
  auto s = spec("ok-name_1.x", "/bin/prog 'a b'");
  s.stop_timeout_ms = INT64_MAX;
  s.retry_policy = proc_sdk::RetryPolicy{
      .backoff = true, .delay_ms = INT64_MAX, .max_attempts = INT64_MAX, .max_delay_ms = INT64_MAX};
  s.health_checks = std::vector<proc_sdk::HealthCheck>{
      {.health_check_policy =
           proc_sdk::HealthCheckPolicy{.interval_ms = 0, .retries = -5, .timeout_ms = INT64_MAX},
       .openrpc_socket = "/s"}};
  s.env = std::map<std::string, std::string>{{"_OK_1", "v"}};
  const auto a = action_from_spec(s);
  ASSERT_TRUE(a) << a.error();
  // The name with a dash, an underscore, a digit and a dot is accepted, and the quoted 'a b' stays
  // one word.
  EXPECT_EQ(a->argv, (Words{"/bin/prog", "a b"}));
  EXPECT_EQ(a->stop_timeout, kMaxDuration);
  EXPECT_EQ(a->delay, kMaxDuration);
  // With backoff, a day-long delay and a day-long max_delay, retry 1000 would grow far past any
  // range, yet it stays at kMaxDuration because max_delay is capped to the same value.
  EXPECT_EQ(retry_delay(*a, 1000), kMaxDuration);
  // INT64_MAX attempts comes out as exactly one million.
  EXPECT_EQ(a->max_attempts, 1'000'000);
  // A zero interval is raised to 10 ms, so health probes are never scheduled with no wait between
  // them.
  EXPECT_EQ(a->health_interval, Millis(10));
  EXPECT_EQ(a->health_retries, 0);
  EXPECT_EQ(a->health_timeout, kMaxDuration);
}

// Binds a Unix socket at `path` without listening. Once the descriptor closes, the socket file
// stays with nothing answering on it, the stale case.
struct Listening {
  explicit Listening(const fs::path& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~Listening() { ::close(fd); }
  int fd;
};

TEST(SocketFilesTest, OnlySocketsAreRemoved) {
  testing::TempDir dir;
  const fs::path file = dir / "file", folder = dir / "folder", sock = dir / "sock", link = dir / "link";
  std::ofstream(file) << "data";
  fs::create_directory(folder);
  { Listening bound(sock); }  // a socket file nobody listens on
  fs::create_symlink(file, link);
  // A regular file, a folder and a symlink must each be refused, with the path in the reason, and
  // left in place. symlink_status looks at the link itself, not its target.
  for (const auto& kept : {file, folder, link}) {
    const auto removed = remove_socket_file(kept);
    ASSERT_FALSE(removed) << kept;
    EXPECT_NE(removed.error().find(kept.string()), std::string::npos) << removed.error();
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  // The stale socket goes, and a path that does not exist counts as success, so callers need not
  // check first.
  EXPECT_TRUE(remove_socket_file(sock));
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  EXPECT_TRUE(remove_socket_file(dir / "absent"));
}

// prepare_folder leaves the modes of existing folders alone. It accepts a sticky world-writable
// folder as it is and refuses a world-writable one without the sticky bit. Every folder it creates
// itself gets 0700.
TEST(SocketFilesTest, FolderModesAreOnlySetOnFoldersItCreates) {
  testing::TempDir dir;
  const fs::path shared = dir / "shared", open = dir / "open", mine = dir / "mine/a/b";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  ASSERT_TRUE(prepare_folder(shared));
  struct stat st {};
  ::stat(shared.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 01777u) << "an existing folder is left as it is";
  const auto refused = prepare_folder(open);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not sticky"), std::string::npos) << refused.error();
  ASSERT_TRUE(prepare_folder(mine));
  // All three levels created for mine/a/b must be 0700, not only the last one.
  for (const fs::path& p : {dir / "mine", dir / "mine/a", mine}) {
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
}

// The real launcher, with and without a cgroup (where one can be made here).
class ProcessLauncherTest : public ::testing::TestWithParam<bool> {
 protected:
  // Runs the command through /bin/sh -c; the action name "t" puts its output in t.log under the
  // logs folder.
  ActionDef shell(const std::string& command) {
    ActionDef a;
    a.name = "t";
    a.argv = {"/bin/sh", "-c", command};
    return a;
  }
  // Waits for the leader (our child) to end.
  static void reap(pid_t pid) { ::waitpid(pid, nullptr, 0); }
  // Polls tree_alive up to 500 times at 10 ms, about five seconds, then returns the final answer.
  bool ends_soon(pid_t leader) {
    for (int i = 0; i < 500 && launcher.tree_alive(leader); ++i) std::this_thread::sleep_for(10ms);
    return !launcher.tree_alive(leader);
  }

  testing::TempDir logs;
  boost::asio::io_context io;
  // The parameter picks cgroup tracking where one can be made (true) or session tracking (false).
  // Logs go to the temporary folder.
  ProcessLauncher launcher{io, logs.path(), GetParam()};
};

TEST_P(ProcessLauncherTest, ProgramsThatCannotRunFailTheLaunch) {
  // A file with a shebang but no execute bit, so starting it fails with EACCES rather than ENOENT.
  std::ofstream(logs / "not-executable") << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> argv;
    int error;
  } cases[] = {
      {{(logs / "missing").string()}, ENOENT},
      {{(logs / "not-executable").string()}, EACCES},
      {{"no-such-program-anywhere"}, ENOENT},
  };
  // launch itself must return the errno: for an absolute missing path, a file without execute
  // permission, and a bare name found nowhere on the search path.
  for (const auto& c : cases) {
    ActionDef a;
    a.name = "t";
    a.argv = c.argv;
    const auto pid = launcher.launch(a);
    ASSERT_FALSE(pid) << c.argv.front();
    EXPECT_EQ(pid.error(), c.error) << c.argv.front();
  }
}

TEST_P(ProcessLauncherTest, ChildrenGetOnlyTheStandardStreamsAndTheirLog) {
  // A descriptor someone opened without close-on-exec, at a number the
  // shell leaves alone.
  const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // dup2 gives the new descriptor no close-on-exec flag even though the original had one. Only the
  // launcher's own closing can keep descriptor 77 from the child.
  const int stray = ::dup2(opened, 77);
  ::close(opened);
  ASSERT_EQ(stray, 77);
  // The shell inspects its own descriptor table: "clean" shows 77 was closed, and "stderr" shows
  // descriptor 2 is open.
  const auto pid = launcher.launch(
      shell("[ -e /proc/$$/fd/77 ] && echo leaked || echo clean; [ -e /proc/$$/fd/2 ] && echo stderr"));
  ::close(stray);
  ASSERT_TRUE(pid);
  reap(*pid);
  // Both lines landing in t.log also shows that stdout goes to the action's log file.
  EXPECT_EQ(read_file(logs / "t.log"), "clean\nstderr\n");
}

TEST_P(ProcessLauncherTest, TheTreeOutlivesItsLeaderUntilSignalled) {
  // The leader exits at once, while its background sleep keeps the tree alive.
  const auto pid = launcher.launch(shell("sleep 60 & exit 0"));
  ASSERT_TRUE(pid);
  reap(*pid);
  // Reaping the leader does not end the tree; tree_alive must still see the sleep.
  EXPECT_TRUE(launcher.tree_alive(*pid)) << "the background sleep lives on";
  launcher.signal_tree(*pid, SIGKILL);
  EXPECT_TRUE(ends_soon(*pid));
  // forget comes only once the tree is gone and the leader reaped, as the Launcher interface asks.
  launcher.forget(*pid);
}

// Runs each launcher test in both tracking modes, with the test named after the mode.
INSTANTIATE_TEST_SUITE_P(Tracking, ProcessLauncherTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "CgroupWhenPossible" : "Session"; });

}  // namespace
}  // namespace vorn::vorn_proc
