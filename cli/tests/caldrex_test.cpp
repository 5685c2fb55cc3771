// End-to-end tests: the built caldrex run as a person would run it, in a
// temporary HOME, each command checked for its output and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::TempDir;

// Paths of the built caldrex and server programs, fixed at build time through these macros.
const std::string kCaldrex = VORN_CALDREX_PATH;
const std::string kServer = VORN_SERVER_PATH;

// Creates any missing parent folders and replaces an existing file; binary mode keeps bytes such
// as NUL as they are.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Gives an empty string when the file cannot be opened.
std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh temporary HOME, so its repositories land under HOME/vorn/var/caldrex and
// no two tests share any.
class CaldrexTest : public ::testing::Test {
 protected:
  // Runs caldrex in the folder `dir` (through -C) with HOME set to the test's own.
  ProgramRun run(const std::vector<std::string>& args, const fs::path& dir = {},
                 testing::EnvChanges env = {}) const {
    // try_emplace keeps whatever the caller set; otherwise NO_COLOR and PAGER are cleared, so the
    // host's own settings cannot change colour or paging.
    env.try_emplace("HOME", home_.path().string());
    env.try_emplace("NO_COLOR", std::nullopt);
    env.try_emplace("PAGER", std::nullopt);
    std::vector<std::string> full;
    // Without a folder no -C is passed, and the command runs in the test's own current folder.
    if (!dir.empty()) full = {"-C", dir.string()};
    full.insert(full.end(), args.begin(), args.end());
    return testing::run_program(kCaldrex, full, env);
  }
  fs::path home() const { return home_.path(); }
  fs::path work(const std::string& name) const { return home_.path() / name; }
  // The layout the tests rely on when they move, copy or build databases by hand.
  fs::path database(const std::string& repo) const {
    return home_.path() / "vorn/var/caldrex" / repo / "db.caldrex";
  }

  TempDir home_;
};

// One step of a session: files to change first, the command, what it must give.
struct Step {
  // Runs on the working folder before the command; empty for none.
  std::function<void(const fs::path&)> before;
  std::vector<std::string> args;
  // The exit status the command must give.
  int status;
  std::string out;  // "=" + exact text, or a piece the output must contain ("" checks nothing)
  std::string err;  // a piece standard error must contain
};

// Searching for an empty string always succeeds, so "" for out or err checks nothing, while "="
// alone demands empty output.
void check(const Step& step, const ProgramRun& r) {
  std::string shown;
  for (const auto& a : step.args) shown += a + " ";
  EXPECT_EQ(r.status, step.status) << shown << "\nout: " << r.out << "\nerr: " << r.err;
  if (step.out.starts_with("=")) {
    EXPECT_EQ(r.out, step.out.substr(1)) << shown;
  } else {
    EXPECT_NE(r.out.find(step.out), std::string::npos) << shown << "\nout: " << r.out;
  }
  EXPECT_NE(r.err.find(step.err), std::string::npos) << shown << "\nerr: " << r.err;
}

// The steps run in order on one working folder, each relying on the state the earlier ones left
// behind.
TEST_F(CaldrexTest, EverydayLoop) {
  const fs::path wf = work("wf");
  // Makes a before-action that writes content to name under the folder.
  auto put = [](std::string name, std::string content) {
    return [=](const fs::path& dir) { write_file(dir / name, content); };
  };
  // The -z step builds its string with an explicit length of 17 (the "=", two names and two NULs),
  // so the embedded NULs are kept instead of ending the literal.
  const std::vector<Step> steps = {
      {{}, {"init", "demo", "--description", "A demo"}, 0, "Created repository 'demo'", ""},
      {{}, {"init", "demo"}, 1, "", "already exists"},
      {{}, {"-R", "demo", "checkout", wf.string()}, 0, "Checked out an empty repository", ""},
      {put("a.txt", "one\n"), {"status"}, 0, "=added    a.txt\n", ""},
      {put("dir/b.txt", "two\n"), {"status"}, 0, "=added    a.txt\nadded    dir/b.txt\n", ""},
      {{}, {"diff"}, 0, "--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1 @@\n+one\n", ""},
      {{}, {"commit", "-m", "first", "--author", "ann"}, 0, "on trunk: 2 added, 0 changed, 0 removed", ""},
      {{}, {"status"}, 0, "=", ""},
      {{}, {"commit", "-m", "again"}, 1, "=", "nothing changed"},
      {{}, {"diff", "--exit-code"}, 0, "=", ""},
      {put("a.txt", "one\nmore\n"), {"status"}, 0, "=changed  a.txt\n", ""},
      {{}, {"diff", "--exit-code"}, 1, "+++ b/a.txt\n@@ -1 +1,2 @@\n one\n+more\n", ""},
      {{}, {"diff", "--quiet"}, 1, "=", ""},
      {{}, {"diff", "--stat"}, 0, "= a.txt | 1 +\n 1 file changed, 1 insertion(+), 0 deletions(-)\n", ""},
      {{}, {"commit", "-m", "second", "--author", "bob"}, 0, "1 changed", ""},
      {{}, {"log", "--oneline"}, 0, "bob [trunk] second", ""},
      {{}, {"log"}, 0, "Author: ann", ""},
      {{}, {"show"}, 0, "+more", ""},
      {{}, {"show", "--stat"}, 0, " a.txt | 1 +", ""},
      {{}, {"tag", "v1"}, 0, "Tagged", ""},
      {{}, {"tag", "v1"}, 1, "", "already"},
      {{}, {"tags"}, 0, "v1", ""},
      {{}, {"log", "--oneline", "-n", "1"}, 0, "(v1) second", ""},
      {{}, {"cat", "a.txt", "-r", "v1"}, 0, "=one\nmore\n", ""},
      {{}, {"cat", "dir/b.txt", "-r", "trunk"}, 0, "=two\n", ""},
      {{}, {"cat", "nope.txt"}, 1, "=", "no file"},
      {{}, {"ls"}, 0, "=a.txt\ndir/b.txt\n", ""},
      {{}, {"ls", "-z"}, 0, std::string("=a.txt\0dir/b.txt\0", 17), ""},
      {{}, {"branches"}, 0, "* trunk", ""},
      {{}, {"log", "a.txt", "--oneline"}, 0, "(changed)", ""},
      {[](const fs::path& dir) { fs::remove(dir / "dir/b.txt"); },
       {"status"},
       0,
       "=missing  dir/b.txt\n",
       ""},
      {{}, {"commit", "-m", "third", "--branch", "topic"}, 0, "on topic: 0 added, 0 changed, 1 removed", ""},
      {{}, {"branches"}, 0, "* topic", ""},
      {{}, {"verify"}, 0, "=", "sound"},
      {{}, {"repos"}, 0, "demo", ""},
  };
  for (const auto& step : steps) {
    if (step.before) step.before(wf);
    // Until checkout has made .caldrex the steps run without -C; from then on they run inside the
    // folder.
    const bool in_folder = fs::exists(wf / ".caldrex");
    check(step, run(step.args, in_folder ? wf : fs::path()));
  }

  // A second working folder at the first check-in catches up with update.
  auto log = nlohmann::json::parse(run({"-R", "demo", "log", "--json", "--branch", "trunk"}).out);
  // Only trunk's check-ins are listed, newest first, so the third check-in on topic is left out
  // and index 1 is the first commit.
  ASSERT_EQ(log["checkins"].size(), 2u);
  const std::string first = log["checkins"][1]["hash"];
  const fs::path wf2 = work("wf2");
  // A 10-digit prefix of the hash names the check-in; the Step is built here only so check can
  // report the arguments.
  check({{}, {"-R", "demo", "checkout", first.substr(0, 10), wf2.string()}, 0, "branch trunk", ""},
        run({"-R", "demo", "checkout", first.substr(0, 10), wf2.string()}));
  EXPECT_EQ(read_whole(wf2 / "a.txt"), "one\n");
  // The permission bits must be 0644.
  EXPECT_EQ(fs::status(wf2 / "a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  write_file(wf2 / "a.txt", "changed here\n");
  // The folder is behind trunk's tip, so commit is refused with a pointer to update.
  check({{}, {"commit", "-m", "late"}, 1, "=", "caldrex update"}, run({"commit", "-m", "late"}, wf2));
  // update refuses while a.txt holds a local change it would overwrite; once the content matches
  // the checked-out version again, it writes the one changed file.
  check({{}, {"update"}, 1, "=", "a.txt (changed)"}, run({"update"}, wf2));
  write_file(wf2 / "a.txt", "one\n");
  check({{}, {"update"}, 0, "1 written", ""}, run({"update"}, wf2));
  EXPECT_EQ(read_whole(wf2 / "a.txt"), "one\nmore\n");
  check({{}, {"status"}, 0, "=", ""}, run({"status"}, wf2));

  // JSON documents carry the documented keys.
  auto status = nlohmann::json::parse(run({"status", "--json"}, wf2).out);
  EXPECT_EQ(status["branch"], "trunk");
  EXPECT_TRUE(status["files"].empty());
  auto show = nlohmann::json::parse(run({"show", "--json", "v1"}, wf2).out);
  EXPECT_EQ(show["checkin"]["comment"], "second");
  EXPECT_EQ(show["checkin"]["tags"][0], "v1");
  EXPECT_EQ(show["diff"]["files"][0]["name"], "a.txt");
  auto repos = nlohmann::json::parse(run({"repos", "--json"}).out);
  EXPECT_EQ(repos[0]["name"], "demo");
  EXPECT_EQ(repos[0]["description"], "A demo");
  // init also makes these beside the database.
  EXPECT_TRUE(fs::is_directory(home() / "vorn/var/caldrex/demo/webdav"));
  EXPECT_TRUE(fs::is_regular_file(home() / "vorn/var/caldrex/demo/repo.toml"));
}

// Usage errors exit 2, a well-formed command line that cannot be carried out exits 1, and in every
// case nothing goes to standard output.
TEST_F(CaldrexTest, ExitStatusesOfBadCommandLines) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, 2, "frobnicate"},
      {{}, 2, "Usage"},
      {{"--color=sometimes", "repos"}, 2, "sometimes"},
      {{"commit"}, 2, "--message"},
      {{"init", "../x"}, 2, "not a repository name"},
      {{"status"}, 1, "working folder"},
      {{"-R", "nosuch", "log"}, 1, "no repository"},
      {{"help", "nosuch"}, 2, "no such command"},
  };
  for (const auto& c : cases) {
    const ProgramRun r = run(c.args);
    // The argument count tells which case failed.
    EXPECT_EQ(r.status, c.status) << c.args.size() << " " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Both forms of help go to standard output with status 0.
  for (const auto& args : {std::vector<std::string>{"help", "commit"}, {"commit", "--help"}}) {
    const ProgramRun r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("--branch"), std::string::npos) << r.out;
  }
  const ProgramRun version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("caldrex ")) << version.out;
}

// Reading the index (a log, the branches, the status of an unchanged
// folder) needs no digest library; whatever reads or hashes a content says
// the library is missing rather than failing some other way.
TEST_F(CaldrexTest, WithoutTheDigestLibraryOnlyWhatHashesFails) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"-R", "r", "checkout", wf.string()}).status, 0);
  write_file(wf / "a.txt", "one\n");
  ASSERT_EQ(run({"commit", "-m", "one"}, wf).status, 0);
  // Old enough for the stat cache to vouch for it.
  struct timeval old[2] = {{1, 0}, {1, 0}};
  ::utimes((wf / "a.txt").c_str(), old);
  // This status lets the stat cache record a.txt, so the runs below need not hash it.
  ASSERT_EQ(run({"status"}, wf).status, 0);

  // The library search path is pointed at VORN_NO_CRYPTO_DIR; runs that need the digest library
  // are expected to report it missing.
  const testing::EnvChanges no_crypto = {{"LD_LIBRARY_PATH", VORN_NO_CRYPTO_DIR}};
  // These read only the index or an unchanged folder and must succeed.
  for (const auto& args : {std::vector<std::string>{"log"}, {"branches"}, {"tags"}, {"status"}}) {
    const ProgramRun r = run(args, wf, no_crypto);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  // New content means a.txt must be hashed, so status now fails along with cat and commit.
  write_file(wf / "a.txt", "two\n");
  for (const auto& args : {std::vector<std::string>{"cat", "a.txt"}, {"status"}, {"commit", "-m", "two"}}) {
    const ProgramRun r = run(args, wf, no_crypto);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find("Missing library: libcrypto.so.3"), std::string::npos) << args[0] << ": " << r.err;
  }
}

// A repository written by hand, as one from someone else might be, whose
// check-in names a file that would land outside the working folder.
// The stat cache keeps the check-in's file list so that status can leave the
// repository closed; it must never vouch for a database it did not come
// from, and a damaged or missing cache only means asking the database.
TEST_F(CaldrexTest, StatusTrustsTheCachedFileListOnlyForItsOwnDatabase) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  ASSERT_EQ(run({"init", "other"}).status, 0);
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"-R", "r", "checkout", wf.string()}).status, 0);
  // Six nested files plus one at the top give the check-in a file list worth keeping in the cache.
  for (int i = 0; i < 6; ++i) write_file(wf / ("d" + std::to_string(i)) / "e" / "f.txt", std::to_string(i));
  write_file(wf / "top.txt", "top\n");
  ASSERT_EQ(run({"commit", "-m", "one"}, wf).status, 0);
  const fs::path db = database("r");
  // aside holds r's database while another database takes its place at the same path.
  const fs::path aside = db.string() + ".aside";
  const fs::path cache = wf / ".caldrex/cache";
  // Puts other's database at r's path: the cache's list no longer matches it, and that database
  // lacks the check-in, so status fails while reading it.
  auto swap_in_other = [&](const fs::path&) {
    fs::rename(db, aside);
    fs::copy_file(database("other"), db);
  };
  auto put_back = [&](const fs::path&) {
    fs::remove(db);
    fs::rename(aside, db);
  };
  // Later steps cover a missing database, a cache cut short by three bytes, and a cache removed
  // along with changes; the last two must still give the right answer.
  const std::vector<Step> steps = {
      {{}, {"status"}, 0, "=", ""},
      {[](const fs::path& dir) { write_file(dir / "d3/e/f.txt", "changed"); },
       {"status"},
       0,
       "=changed  d3/e/f.txt\n",
       ""},
      {swap_in_other, {"status"}, 1, "=", "cannot read check-in"},
      {put_back, {"status"}, 0, "=changed  d3/e/f.txt\n", ""},
      {[&](const fs::path&) { fs::rename(db, aside); }, {"status"}, 1, "=", "no repository at"},
      {[&](const fs::path&) { fs::rename(aside, db); }, {"status"}, 0, "=changed  d3/e/f.txt\n", ""},
      {[&](const fs::path&) { fs::resize_file(cache, fs::file_size(cache) - 3); },
       {"status"},
       0,
       "=changed  d3/e/f.txt\n",
       ""},
      {[&](const fs::path& dir) {
         // With no cache, status has to build everything again from the database and the folder.
         fs::remove(cache);
         fs::remove(dir / "d0/e/f.txt");
         write_file(dir / "d9/new.txt", "new");
       },
       {"status"},
       0,
       "=missing  d0/e/f.txt\nchanged  d3/e/f.txt\nadded    d9/new.txt\n",
       ""},
      {{}, {"commit", "-m", "two"}, 0, "1 added, 1 changed, 1 removed", ""},
      {{}, {"status"}, 0, "=", ""},
      {swap_in_other, {"status"}, 1, "=", "cannot read check-in"},
      {put_back, {"status"}, 0, "=", ""},
  };
  for (const Step& step : steps) {
    if (step.before) step.before(wf);
    check(step, run(step.args, wf));
  }
}

// Each bad name is committed through the core builder directly; checkout must then refuse it, make
// no target folder, write nothing outside, and leave no staging folder behind.
TEST_F(CaldrexTest, CheckoutRefusesNamesThatLeaveTheFolder) {
  const std::string names[] = {
      "../escape", "/tmp/abs", "a//b", "a/./b", "a/../../b", ".caldrex/state", std::string("nul\0x", 5)};
  fs::create_directories(home() / "out");
  int i = 0;
  for (const auto& name : names) {
    const fs::path db = home() / ("bad" + std::to_string(i++)) / "db.caldrex";
    fs::create_directories(db.parent_path());
    {
      auto repo = core::repo::Repository::init(db);
      ASSERT_TRUE(repo);
      auto hash = core::repo::CommitBuilder(*repo)
                      .message("bad")
                      .author("mallory")
                      .file("fine.txt", "fine\n")
                      .file(name, "gotcha\n")
                      .commit();
      ASSERT_TRUE(hash) << hash.error().message();
    }
    const fs::path target = home() / "out" / "wf";
    // Here -R takes the path of the folder that holds db.caldrex.
    const ProgramRun r = run({"-R", db.parent_path().string(), "checkout", target.string()});
    EXPECT_EQ(r.status, 1) << name << r.out;
    EXPECT_NE(r.err.find("refusing"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(target)) << name;
    EXPECT_FALSE(fs::exists(home() / "out" / "escape")) << name;
    // home/out must still be empty.
    EXPECT_TRUE(fs::is_empty(home() / "out")) << "staging folder left behind for " << name;
  }
}

TEST_F(CaldrexTest, SymbolicLinksAreNeitherStoredNorFollowed) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"-R", "r", "checkout", wf.string()}).status, 0);
  write_file(wf / "a.txt", "a\n");
  // A link to a folder outside the working folder.
  fs::create_directory_symlink("/etc", wf / "etc-link");
  ProgramRun r = run({"commit", "-m", "one"}, wf);
  ASSERT_EQ(r.status, 0) << r.err;
  // Exact text: the warning appears once and nothing else goes to standard error.
  EXPECT_EQ(r.err, "caldrex: warning: etc-link: symbolic link, not stored\n");
  EXPECT_EQ(run({"ls"}, wf).out, "a.txt\n");

  // The next check-in has a file under "sub"; a working folder where "sub"
  // is a link to a folder outside must not be written through.
  const fs::path wf2 = work("wf2");
  // wf2 is checked out before "sub" exists, so update will have to create files under sub.
  ASSERT_EQ(run({"-R", "r", "checkout", wf2.string()}).status, 0);
  write_file(wf / "sub/passwd", "x\n");
  ASSERT_EQ(run({"commit", "-m", "two"}, wf).status, 0);
  const fs::path outside = work("outside");
  fs::create_directories(outside);
  // sub in wf2 is now a link to a folder outside; update must refuse rather than write passwd
  // there.
  fs::create_directory_symlink(outside, wf2 / "sub");
  r = run({"update"}, wf2);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));

  // Nor does a forced checkout into a folder holding such a link.
  const fs::path wf3 = work("wf3");
  fs::create_directories(wf3);
  fs::create_directory_symlink(outside, wf3 / "sub");
  // --force does not let checkout write through such a link either.
  r = run({"-R", "r", "checkout", "--force", wf3.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(fs::is_empty(outside));
  // And without --force a non-empty folder is refused.
  r = run({"-R", "r", "checkout", wf3.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
}

// A new folder is written by several threads at once, and past a few hundred
// folders they are opened per file rather than kept open: every file must
// still come out as committed, mode 0644 whatever the umask, and known to
// the stat cache so the new folder shows no changes.
TEST_F(CaldrexTest, CheckoutOfManyFoldersWritesEveryFileAsCommitted) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"-R", "r", "checkout", wf.string()}).status, 0);
  // Example: i 37 gives d7/e37/f.txt; the 300 files spread over 30 top folders and 300 subfolders.
  const auto name = [](int i) { return "d" + std::to_string(i % 30) + "/e" + std::to_string(i) + "/f.txt"; };
  for (int i = 0; i < 300; ++i) write_file(wf / name(i), "file " + std::to_string(i) + "\n");
  write_file(wf / "empty.txt", "");
  ASSERT_EQ(run({"commit", "-m", "many"}, wf).status, 0);

  const fs::path wf2 = work("wf2");
  // The umask is set in the test process, inherited by caldrex, then put back; files must still
  // come out 0644.
  const mode_t mask = ::umask(077);
  const ProgramRun r = run({"-R", "r", "checkout", wf2.string()});
  ::umask(mask);
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 300; ++i) EXPECT_EQ(read_whole(wf2 / name(i)), "file " + std::to_string(i) + "\n") << i;
  EXPECT_TRUE(fs::is_regular_file(wf2 / "empty.txt"));
  EXPECT_EQ(fs::file_size(wf2 / "empty.txt"), 0u);
  EXPECT_EQ(fs::status(wf2 / name(7)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Empty status output means checkout left every file known to the stat cache.
  EXPECT_EQ(run({"status"}, wf2).out, "");
}

TEST_F(CaldrexTest, FailedCommitsLeaveTheRepositoryAsItWas) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"-R", "r", "checkout", wf.string()}).status, 0);
  write_file(wf / "a.txt", "a\n");
  ASSERT_EQ(run({"commit", "-m", "one"}, wf).status, 0);
  const std::string before = run({"-R", "r", "log", "--json"}).out;

  // Each case makes a bad file, tries a commit, then removes the file.
  struct Case {
    std::string what;
    std::function<bool(const fs::path&)> make;  // false: not possible here
    std::function<void(const fs::path&)> undo;
    std::string err;
  };
  const Case cases[] = {
      {"over 4 GiB",
       [](const fs::path& d) {
         std::ofstream(d / "huge.bin").close();
         // (4 << 30) + 1 is 4294967297 bytes, one byte past 4 GiB.
         fs::resize_file(d / "huge.bin", (4ull << 30) + 1);
         return true;
       },
       [](const fs::path& d) { fs::remove(d / "huge.bin"); }, "over 4 GiB"},
      {"unreadable",
       [](const fs::path& d) {
         write_file(d / "secret.txt", "s\n");
         fs::permissions(d / "secret.txt", fs::perms::none);
         // A process with effective user 0 can read the file despite no permissions, so the case
         // is skipped there.
         return ::geteuid() != 0;
       },
       [](const fs::path& d) { fs::remove(d / "secret.txt"); }, "Permission denied"},
  };
  for (const auto& c : cases) {
    // undo still runs for a skipped case, since make may already have created the file.
    if (!c.make(wf)) {
      c.undo(wf);
      continue;
    }
    const ProgramRun r = run({"commit", "-m", "bad"}, wf);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.what << ": " << r.err;
    // The log JSON must be the same text as before the failed commit.
    EXPECT_EQ(run({"-R", "r", "log", "--json"}).out, before) << c.what;
    c.undo(wf);
  }
  // After the failures the repository still verifies.
  EXPECT_EQ(run({"-R", "r", "verify"}).status, 0);
}

// Four rounds; in each, two fresh folders from the same tip commit 50 new files at once. landed
// starts at 1 for the base commit and gains one for each commit that reports success.
TEST_F(CaldrexTest, TwoCommitsAtOnceBothLandOrTheSecondRefuses) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  const fs::path a = work("a"), b = work("b"), seed = work("seed");
  ASSERT_EQ(run({"-R", "r", "checkout", seed.string()}).status, 0);
  write_file(seed / "base.txt", "base\n");
  ASSERT_EQ(run({"commit", "-m", "base"}, seed).status, 0);
  int landed = 1;
  for (int round = 0; round < 4; ++round) {
    fs::remove_all(a);
    fs::remove_all(b);
    ASSERT_EQ(run({"-R", "r", "checkout", a.string()}).status, 0);
    ASSERT_EQ(run({"-R", "r", "checkout", b.string()}).status, 0);
    for (int i = 0; i < 50; ++i) {
      // The round number in the content makes each round's files differ from what the tip already
      // holds, so every commit has something to store.
      write_file(a / ("a" + std::to_string(i)), std::string(2000, 'a') + std::to_string(round));
      write_file(b / ("b" + std::to_string(i)), std::string(2000, 'b') + std::to_string(round));
    }
    ProgramRun ra, rb;
    std::thread ta([&] { ra = run({"commit", "-m", "from a"}, a); });
    std::thread tb([&] { rb = run({"commit", "-m", "from b"}, b); });
    ta.join();
    tb.join();
    for (const ProgramRun* r : {&ra, &rb}) {
      if (r->status == 0) {
        ++landed;
      } else {
        EXPECT_EQ(r->status, 1);
        // A refused commit exits 1 with "moved on" in its error.
        EXPECT_NE(r->err.find("moved on"), std::string::npos) << r->err;
      }
    }
    // At least one of the two commits must land in each round.
    EXPECT_GE((ra.status == 0) + (rb.status == 0), 1) << ra.err << rb.err;
  }
  auto log = nlohmann::json::parse(run({"-R", "r", "log", "--json"}).out);
  // The log must hold exactly the commits that reported success.
  EXPECT_EQ(static_cast<int>(log["checkins"].size()), landed);
  const ProgramRun verify = run({"-R", "r", "verify"});
  EXPECT_EQ(verify.status, 0) << verify.out;
}

// Runs caldrex on a pseudo-terminal, as a person at a terminal would.
ProgramRun run_on_terminal(const std::vector<std::string>& args, const testing::EnvChanges& env) {
  // Standard output and error share the terminal, so everything lands in out and err stays empty.
  std::vector<std::string> env_strings = testing::environment_with(env);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  // In the child, argv and envp point into strings built before forking; if execve fails, the
  // child exits with 127.
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(kCaldrex.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(kCaldrex.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ProgramRun r;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    // Once the child's side of the terminal is closed, read returns 0 or fails, which ends the
    // loop.
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  // -1 when the child did not exit normally, as when a signal ended it.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The pager runs touch on a marker and then cat, so the marker shows whether a pager ran while the
// text still comes through.
TEST_F(CaldrexTest, ColourAndPagerOnlyForATerminal) {
  ASSERT_EQ(run({"init", "r"}).status, 0);
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"-R", "r", "checkout", wf.string()}).status, 0);
  write_file(wf / "a.txt", "a\n");
  ASSERT_EQ(run({"commit", "-m", "one"}, wf).status, 0);
  const fs::path marker = home() / "pager-ran";
  const std::string pager = "touch " + marker.string() + "; cat";
  // Start of an ANSI escape sequence; finding it in the output counts as colour.
  const std::string esc = "\x1b[";

  struct Case {
    std::string what;
    bool terminal;
    std::vector<std::string> args;
    testing::EnvChanges env;
    bool colour, paged;
  };
  const Case cases[] = {
      {"pipe", false, {"log"}, {}, false, false},
      {"pipe, always", false, {"--color=always", "log"}, {}, true, false},
      {"terminal", true, {"log"}, {}, true, true},
      {"terminal, NO_COLOR", true, {"log"}, {{"NO_COLOR", "1"}}, false, true},
      {"terminal, TERM=dumb", true, {"log"}, {{"TERM", "dumb"}}, false, true},
      {"terminal, never", true, {"--color=never", "log"}, {}, false, true},
      {"terminal, NO_COLOR, always", true, {"--color=always", "log"}, {{"NO_COLOR", "1"}}, true, true},
      {"terminal, no pager", true, {"--no-pager", "log"}, {}, true, false},
  };
  // The marker is removed first so each case sees only its own pager run.
  for (const auto& c : cases) {
    fs::remove(marker);
    testing::EnvChanges env = c.env;
    // try_emplace lets the case's own environment win over these defaults.
    env.try_emplace("HOME", home().string());
    env.try_emplace("PAGER", pager);
    env.try_emplace("NO_COLOR", std::nullopt);
    env.try_emplace("TERM", "xterm");
    std::vector<std::string> args = {"-C", wf.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramRun r = c.terminal ? run_on_terminal(args, env) : testing::run_program(kCaldrex, args, env);
    EXPECT_EQ(r.status, 0) << c.what << r.err;
    EXPECT_NE(r.out.find("Author:"), std::string::npos) << c.what << r.out;
    EXPECT_EQ(r.out.find(esc) != std::string::npos, c.colour) << c.what << r.out;
    EXPECT_EQ(fs::exists(marker), c.paged) << c.what;
  }
}

// The repository server, running on its own socket folder over a folder of
// repositories for the length of a test.
class Server {
 public:
  // The server's standard output and error both append to sockets/server.log.
  Server(const fs::path& repositories, const fs::path& sockets) {
    fs::create_directories(sockets);
    std::vector<std::string> args = {kServer, "--path", repositories.string()};
    std::vector<std::string> env = testing::environment_with({{"VORN_SOCKET_DIR", sockets.string()}});
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    log_ = sockets / "server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so kServer must be a path; on failure pid_ stays -1, the
    // wait below is skipped and the destructor does nothing.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    socket_ = sockets / "vorn_caldrex" / "rpc.sock";
    // Up to ten seconds for it to listen: a loaded machine starts programs slowly.
    for (int i = 0; i < 1000 && pid_ > 0 && !listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // SIGTERM and then waitpid, so the server has ended and been reaped before the fixture's
  // temporary HOME goes away.
  ~Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool listening() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, hence >=.
    if (socket_.string().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, socket_.c_str());
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }
  std::string log() const { return read_whole(log_); }

  // The result of one JSON-RPC call, or a null document (with a test failure) when there is none.
  nlohmann::json result(const std::string& method, const nlohmann::json& params) const {
    // Builds a JSON-RPC 2.0 request with id 1 and parses what follows the first blank line of the
    // HTTP answer.
    const std::string body =
        nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}}.dump();
    const std::string answer = post(body);
    const auto blank = answer.find("\r\n\r\n");
    auto response =
        nlohmann::json::parse(blank == std::string::npos ? "" : answer.substr(blank + 4), nullptr, false);
    // With exceptions off, bad or empty text parses to a discarded value, which is not an object
    // and so becomes a test failure.
    if (!response.is_object() || !response.contains("result")) {
      ADD_FAILURE() << method << " " << params.dump() << ": " << answer << "\nserver log:\n" << log();
      return nullptr;
    }
    return response["result"];
  }

 private:
  // One HTTP/1.1 POST on a fresh connection the server closes after answering.
  std::string post(const std::string& body) const {
    // Returns an empty string when the connection cannot be made.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return "";
    }
    const std::string request =
        "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    // Keeps writing after short writes and stops on an error.
    for (std::size_t done = 0; done < request.size();) {
      const ssize_t n = ::write(fd, request.data() + done, request.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Read until the whole body is in (the server may keep the connection
    // open), never longer than a minute.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
      const auto blank = answer.find("\r\n\r\n");
      if (blank == std::string::npos) continue;
      std::string head = answer.substr(0, blank);
      // Header names are case-insensitive, so the head is lowercased before searching it.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto length = head.find("content-length:");
      // 15 is the length of "content-length:", and stoul skips the space after it. Example:
      // "content-length: 42" stops reading once 42 bytes follow the blank line. Without that
      // header, reading goes on until the server closes or the timeout passes.
      if (length != std::string::npos && answer.size() - blank - 4 >= std::stoul(head.substr(length + 15))) {
        break;
      }
    }
    ::close(fd);
    return answer;
  }

  pid_t pid_ = -1;
  fs::path socket_;
  fs::path log_;
};

// What caldrex writes, the server serves: a repository made, checked out and
// committed to by the command, then read back over JSON-RPC, with a second
// check-in (one file changed, one handed over unchanged) landing while the
// server runs.
TEST_F(CaldrexTest, TheServerServesWhatCaldrexCommitted) {
  // The server is started only after the first commit and serves every repository folder under
  // HOME.
  const fs::path wf = work("wf");
  ASSERT_EQ(run({"init", "served", "--description", "Written by caldrex"}).status, 0);
  ASSERT_EQ(run({"-R", "served", "checkout", wf.string()}).status, 0);
  const std::string binary("\0\x01\xfe\xff", 4);
  write_file(wf / "README.md", "hello\n");
  write_file(wf / "src/data.bin", binary);
  ASSERT_EQ(run({"commit", "-m", "first from caldrex", "--author", "ann"}, wf).status, 0);
  // The newest check-in's hash from log --json, or an empty string when the output is not the
  // expected JSON.
  auto head = [&] {
    auto log = nlohmann::json::parse(run({"log", "--json", "-n", "1"}, wf).out, nullptr, false);
    return log.is_object() && !log["checkins"].empty() ? log["checkins"][0]["hash"].get<std::string>()
                                                       : std::string();
  };
  const std::string first = head();
  // A full hash is 64 characters.
  ASSERT_EQ(first.size(), 64u);

  // Sockets live under the temporary HOME, so runs of the test do not meet.
  const Server server(home() / "vorn/var/caldrex", home() / "sockets");
  ASSERT_TRUE(server.listening()) << server.log();
  auto list = server.result("repo.list", nlohmann::json::object());
  ASSERT_TRUE(list.is_array() && list.size() == 1) << list.dump();
  EXPECT_EQ(list[0]["name"], "served");
  EXPECT_EQ(list[0]["description"], "Written by caldrex");
  EXPECT_EQ(list[0]["latest"]["hash"], first);

  // This commit lands while the server is already running, and the server must see it.
  write_file(wf / "README.md", "hello\nagain\n");
  ASSERT_EQ(run({"commit", "-m", "second from caldrex", "--author", "bob"}, wf).status, 0);
  const std::string second = head();
  ASSERT_EQ(second.size(), 64u);
  ASSERT_NE(second, first);

  auto log = server.result("repo.log", {{"repo", "served"}});
  ASSERT_TRUE(log.is_object() && log["checkins"].size() == 2) << log.dump();
  EXPECT_EQ(log["checkins"][0]["hash"], second);
  EXPECT_EQ(log["checkins"][0]["user"], "bob");
  EXPECT_EQ(log["checkins"][0]["comment"], "second from caldrex");
  EXPECT_EQ(log["checkins"][0]["branch"], "trunk");
  EXPECT_EQ(log["checkins"][0]["parents"], nlohmann::json{first});
  EXPECT_EQ(log["checkins"][1]["hash"], first);
  EXPECT_EQ(log["checkins"][1]["user"], "ann");

  struct Case {
    std::string file, checkin, content, encoding;
  };
  // Text comes back marked utf-8 and binary content as base64; data.bin is the same in both
  // check-ins.
  const std::vector<Case> cases = {
      {"README.md", second, "hello\nagain\n", "utf-8"},
      {"README.md", first, "hello\n", "utf-8"},
      {"src/data.bin", second, "AAH+/w==", "base64"},  // unchanged: stored once, named twice
      {"src/data.bin", first, "AAH+/w==", "base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " at " + c.checkin.substr(0, 12));
    auto cat = server.result("repo.cat", {{"repo", "served"}, {"file", c.file}, {"checkin", c.checkin}});
    ASSERT_TRUE(cat.is_object()) << cat.dump();
    EXPECT_EQ(cat["checkin"], c.checkin);
    EXPECT_EQ(cat["content"], c.content);
    EXPECT_EQ(cat["encoding"], c.encoding);
  }
  // The file list comes back sorted by name.
  auto files = server.result("repo.files", {{"repo", "served"}, {"checkin", second}});
  ASSERT_TRUE(files.is_object() && files["files"].size() == 2) << files.dump();
  EXPECT_EQ(files["files"][0]["name"], "README.md");
  EXPECT_EQ(files["files"][1]["name"], "src/data.bin");
}

}  // namespace
}  // namespace vorn::cli
