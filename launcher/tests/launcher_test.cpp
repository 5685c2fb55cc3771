// End-to-end tests: the built vorn_caldrex run as a user would run it, in a
// temporary HOME, against a scripted process manager on a Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "test_support.hpp"
#include "testing/run_program.hpp"
#include "testing/scripted_server.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/metadata.hpp"
#include "vorn/openrpc/transport.hpp"

namespace vorn::launcher {
namespace {

namespace fs = std::filesystem;
using testing::http_response;
using testing::ProgramRun;
using testing::read_file;
using testing::Reply;
using testing::rpc_error;
using testing::rpc_result;
using testing::ScriptedServer;
using testing::TempDir;

// Path of the built launcher, given at compile time; run() starts it unless a test names another
// program, such as a symlink to it or bash.
const std::string kLauncher = VORN_LAUNCHER_PATH;
// The exact README text the seed check-in should hold; StartHappyPath rebuilds the expected
// manifest from its hashes and pins its size at 112 bytes, so a change to the seeded text must be
// made here too.
const std::string kReadme =
    "# core\n\nThis is the default VornCaldrex repository, seeded automatically on first start of "
    "vorn_caldrex_server.\n";

// Reduces the recorded request bodies to their JSON-RPC method names in arrival order, so a test
// can check which calls were made without comparing whole bodies.
std::vector<std::string> methods(const ScriptedServer& server) {
  std::vector<std::string> out;
  // bodies() leaves out the probe connection that sends nothing: StartHappyPath sees seven entries
  // in received() but six bodies.
  for (const auto& body : server.bodies())
    out.push_back(openrpc::Json::parse(body)["method"].get<std::string>());
  return out;
}

// The process manager's answers for a start that succeeds at the first poll.
void script_start(ScriptedServer& server) {
  // The first three answers serve the two action.set calls and the service.set call.
  for (int i = 0; i < 3; ++i) server.push(rpc_result(R"({"ok":true})"));
  // The answer to service.restart.
  server.push(rpc_result(R"({"job_id":1,"ok":true})"));
  // The first service.status already reports running with pid 4242, so the wait ends at once; five
  // answers in all, one per call that LostOutputDoesNotStopTheStart lists.
  server.push(rpc_result(R"({"state":"running","pid":4242})"));
}

// Each test gets a fresh temporary HOME, a socket path inside it and a scripted process manager
// listening there; the members must stay in this order because each initializer uses the one
// before it.
class LauncherTest : public ::testing::Test {
 protected:
  // try_emplace fills in only the variables the caller did not give, so a test can override HOME
  // or VORN_SOCKET_DIR; a nullopt value leaves the variable unset, which is how
  // HomeAndSocketDirectoryVariants gets its "HOME unset" case.
  ProgramRun run(const std::vector<std::string>& args,
                 std::map<std::string, std::optional<std::string>> env = {},
                 const std::string& program = kLauncher) {
    env.try_emplace("HOME", home_.path().string());
    env.try_emplace("VORN_PROC_SOCKET", socket_);
    // Unset, so the launcher falls back to its default socket directory under HOME, as the
    // expected bodies in StartHappyPath show.
    env.try_emplace("VORN_SOCKET_DIR", std::nullopt);
    return testing::run_program(program, args, env);
  }
  // Where the launcher seeds its default repository under the test's HOME.
  fs::path repo_dir() const { return home_.path() / "vorn/var/caldrex/core"; }
  fs::path db() const { return repo_dir() / "db.caldrex"; }

  TempDir home_;
  // The launcher finds the process manager through VORN_PROC_SOCKET set to this path in run().
  std::string socket_ = (home_ / "pm.sock").string();
  std::unique_ptr<ScriptedServer> server_ = ScriptedServer::unix_socket(socket_);
};

// Each case is one whole run of the launcher, checked for its exit status and both output streams:
// 0 for help, 2 for a usage error.
TEST_F(LauncherTest, CommandLine) {
  const std::string help =
      "Usage: vorn_caldrex [OPTIONS]\n\nOptions:\n"
      "      --start  Register all components with vorn_proc and start them\n"
      "      --stop   Stop all components via vorn_proc\n"
      "  -h, --help   Print help\n";
  // Builds the exact text expected on standard error for a usage error; program is the name the
  // usage line should show.
  const auto usage_error = [](const std::string& what, const std::string& program = "vorn_caldrex") {
    return "error: " + what + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, try '--help'.\n";
  };
  // Under another file name, the usage line shows that name except for the bare call.
  const fs::path other = home_ / "other_name";
  // A symlink gives the launcher a different argv[0] while running the same binary.
  fs::create_symlink(kLauncher, other);

  struct Case {
    std::vector<std::string> args;
    std::string program;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{}, kLauncher, 0, help, ""},
      {{}, other.string(), 0, help, ""},
      {{"--help"}, kLauncher, 0, help, ""},
      {{"-h"},
       other.string(),
       0,
       std::regex_replace(help, std::regex("Usage: vorn_caldrex"), "Usage: other_name"),
       ""},
      {{"--stop", "--help"}, kLauncher, 0, help, ""},
      {{"--start=yes"},
       kLauncher,
       2,
       "",
       usage_error("unexpected value 'yes' for '--start' found; no more were expected")},
      {{"--stop="},
       kLauncher,
       2,
       "",
       usage_error("unexpected value '' for '--stop' found; no more were expected")},
      {{"--version"}, kLauncher, 2, "", usage_error("unexpected argument '--version' found")},
      {{"-V"}, kLauncher, 2, "", usage_error("unexpected argument '-V' found")},
      {{"start"}, kLauncher, 2, "", usage_error("unexpected argument 'start' found")},
      {{"--bogus"}, other.string(), 2, "", usage_error("unexpected argument '--bogus' found", "other_name")},
      {{"--stop", "--stop"},
       kLauncher,
       2,
       "",
       usage_error("the argument '--stop' cannot be used multiple times")},
  };
  for (const auto& c : cases) {
    const auto r = run(c.args, {}, c.program);
    // Labels each failure with the first argument, or "(none)" for the bare call.
    const std::string name = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
  // None of these reached the process manager or touched HOME.
  EXPECT_TRUE(server_->received().empty());
  // No vorn directory under HOME proves that neither help nor a usage error ran the seeding.
  EXPECT_FALSE(fs::exists(home_ / "vorn"));
}

// Two service.status answers, starting then running, make the launcher poll twice before it
// reports success.
TEST_F(LauncherTest, StartHappyPath) {
  for (int i = 0; i < 3; ++i) server_->push(rpc_result(R"({"ok":true})"));
  server_->push(rpc_result(R"({"job_id":1,"ok":true})"));
  server_->push(rpc_result(R"({"state":"starting"})"));
  server_->push(rpc_result(R"({"state":"running","pid":4242})"));
  const auto r = run({"--start"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The order of lines is fixed: seeding, metadata, the pid taken from the running status, then
  // success.
  EXPECT_EQ(r.out, "[vorn_caldrex] Seeded default caldrex repo at " + db().string() +
                       "\n[vorn_caldrex] Wrote default repo metadata at " +
                       (repo_dir() / "repo.toml").string() +
                       "\nvorn_caldrex started (pid: 4242)\nvorn_caldrex started successfully\n");

  const auto raw = server_->received();
  // One probe connection plus the six requests.
  ASSERT_EQ(raw.size(), 7u);
  EXPECT_EQ(raw[0], "") << "one probe connection that sends nothing";
  // The definition names the programs beside the launcher's resolved location, so the expected
  // scripts use the canonical directory rather than kLauncher as given.
  const std::string bin = fs::canonical(kLauncher).parent_path().string();
  const std::string home = home_.path().string();
  // The default socket directory, used because run() unsets VORN_SOCKET_DIR.
  const std::string sockets = home + "/vorn/var/sockets/vorn_caldrex";
  // The exact bodies, with ids counting 1 to 6 in request order; the server's retry policy carries
  // max_delay_ms and start_timeout_ms while the UI's does not, and only the server gets --path
  // with the data directory.
  const std::vector<std::string> expected = {
      R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"env":{"VORN_CALDREX_LOG":"info"},)"
      R"("health_checks":[{"action":"vorn_caldrex_server","health_check_policy":{"interval_ms":2000,"retries":3,)"
      R"("start_period_ms":3000,"timeout_ms":5000},"openrpc_socket":")" +
          sockets +
          R"(/rpc.sock"}],)"
          R"("interpreter":"exec","is_process":true,"kill_other":{"socket":[")" +
          sockets +
          R"(/rpc.sock"]},)"
          R"("name":"vorn_caldrex_server","retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":5,)"
          R"("max_delay_ms":60000,"start_timeout_ms":30000},"script":")" +
          bin + "/vorn_caldrex_server --path " + home +
          R"(/vorn/var/caldrex","stop_signal":"SIGTERM","stop_timeout_ms":10000}},"id":1})",
      R"({"jsonrpc":"2.0","method":"action.set","params":{"spec":{"env":{"VORN_CALDREX_LOG":"info"},)"
      R"("health_checks":[{"action":"vorn_caldrex_ui","health_check_policy":{"interval_ms":3000,"retries":3,)"
      R"("start_period_ms":5000,"timeout_ms":5000},"openrpc_socket":")" +
          sockets +
          R"(/ui.sock"}],)"
          R"("interpreter":"exec","is_process":true,"kill_other":{"socket":[")" +
          sockets +
          R"(/ui.sock"]},)"
          R"("name":"vorn_caldrex_ui","retry_policy":{"backoff":true,"delay_ms":2000,"max_attempts":3},"script":")" +
          bin + R"(/vorn_caldrex_ui","stop_signal":"SIGTERM","stop_timeout_ms":5000}},"id":2})",
      R"({"jsonrpc":"2.0","method":"service.set","params":{"config":{"context_name":"core","service":{)"
      R"("actions":["vorn_caldrex_server","vorn_caldrex_ui"],"class":"user","description":)"
      "\"VornCaldrex \u2014 version control and code repository system\","
      R"("name":"vorn_caldrex","status":"start"}}},"id":3})",
      R"({"jsonrpc":"2.0","method":"service.restart","params":{"name":"vorn_caldrex"},"id":4})",
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"vorn_caldrex"},"id":5})",
      R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"vorn_caldrex"},"id":6})",
  };
  EXPECT_EQ(server_->bodies(), expected);
  // raw[i] carries expected[i - 1] because raw[0] is the probe; Content-Length counts bytes, so
  // the em dash in the service.set body counts as the three bytes of its UTF-8 form.
  for (std::size_t i = 1; i < raw.size(); ++i) {
    EXPECT_TRUE(raw[i].starts_with("POST /rpc HTTP/1.1\r\n")) << raw[i];
    EXPECT_NE(raw[i].find("\r\nHost: localhost\r\n"), std::string::npos);
    EXPECT_NE(raw[i].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(raw[i].find("\r\nContent-Length: " + std::to_string(expected[i - 1].size()) + "\r\n"),
              std::string::npos);
  }
  // Timestamps of arrival, indexed like received(); entries 5 and 6 are the two service.status
  // calls.
  const auto at = server_->received_at();
  EXPECT_GE(at[6] - at[5], std::chrono::milliseconds(500))
      << "one poll interval between the two status calls";

  // The seeded repository, read back by the core's own reader.
  auto repo = core::repo::Repository::open_readonly(db());
  ASSERT_TRUE(repo) << repo.error().message();
  auto checkins = repo->list_checkins();
  ASSERT_TRUE(checkins);
  ASSERT_EQ(checkins->size(), 1u);
  const auto& ci = checkins->front();
  EXPECT_EQ(ci.user, "vorn_caldrex");
  EXPECT_EQ(ci.comment, "seed: initial README for default core repository");
  auto manifest_text = repo->read_artifact(ci.hash);
  ASSERT_TRUE(manifest_text);
  // Takes the 23 characters after the D card, so the expected manifest can reuse whatever
  // timestamp the seed wrote.
  const std::string date = manifest_text->substr(manifest_text->find("\nD ") + 3, 23);
  // The cards in the order the manifest must have them, with spaces in the comment written as \s;
  // the F card names README.md by its SHA3-256 and the R card holds the MD5 of the README.
  const std::string body = "C seed:\\sinitial\\sREADME\\sfor\\sdefault\\score\\srepository\nD " + date +
                           "\nF README.md " + core::sha3_256_hex(kReadme) + "\nR " + core::md5_hex(kReadme) +
                           "\nT *branch * trunk\nT *sym-trunk *\nU vorn_caldrex\n";
  // The Z card is the MD5 of everything before it.
  EXPECT_EQ(*manifest_text, body + "Z " + core::md5_hex(body) + "\n");
  // The README is stored under its SHA3-256 hash, and reading it back gives the text unchanged.
  EXPECT_EQ(repo->read_artifact(core::sha3_256_hex(kReadme)).value(), kReadme);
  EXPECT_EQ(kReadme.size(), 112u);
  // Raw SQL against the repository file, to check tables the reader does not expose.
  auto q = [&](const std::string& sql) { return core::testing::query(db(), sql); };
  using Rows = std::vector<core::testing::Row>;
  const std::string rid = std::to_string(ci.rid);
  // The seed check-in is the only leaf.
  EXPECT_EQ(q("SELECT rid FROM leaf"), (Rows{{rid}}));
  // Two tags on the check-in, agreeing with the T cards of the manifest: branch with value trunk,
  // and sym-trunk with no value.
  EXPECT_EQ(q("SELECT tagname, tagtype, value FROM tagxref JOIN tag USING(tagid) ORDER BY tagname"),
            (Rows{{"branch", "2", "trunk"}, {"sym-trunk", "2", "NULL"}}));
  EXPECT_EQ(q("SELECT mid, name FROM mlink JOIN filename USING(fnid)"), (Rows{{rid, "README.md"}}));
  // Ordered by rowid, so the config entries must also have been written in this order.
  EXPECT_EQ(q("SELECT name FROM config ORDER BY rowid"),
            (Rows{{"project-code"}, {"server-code"}, {"content-schema"}, {"aux-schema"}, {"hash-policy"}}));
  EXPECT_EQ(q("SELECT login, cap FROM user ORDER BY uid"),
            (Rows{{"anonymous", "cgjorz"}, {"nobody", ""}, {"developer", "deghijkmnorstvwz"}}));
  // The webdav directory exists and starts empty.
  EXPECT_TRUE(fs::is_directory(repo_dir() / "webdav"));
  EXPECT_TRUE(fs::is_empty(repo_dir() / "webdav"));
  // repo.toml must match exactly except created_at, which may be any UTC time with or without
  // fractional seconds.
  EXPECT_TRUE(std::regex_match(
      read_file(repo_dir() / "repo.toml"),
      std::regex("name = \"core\"\ndescription = \"Default core repository\"\n"
                 "created_at = \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00\"\n"
                 "default_branch = \"trunk\"\n")));
}

// Three starts against one HOME: the second must leave the repository and metadata byte for byte
// as they were, the third must put back what was deleted without seeding again.
TEST_F(LauncherTest, LaterStartsSeedNothingButRecreateWhatIsMissing) {
  script_start(*server_);
  ASSERT_EQ(run({"--start"}).status, 0);
  const std::string db_before = read_file(db());
  const std::string toml_before = read_file(repo_dir() / "repo.toml");

  script_start(*server_);
  auto again = run({"--start"});
  EXPECT_EQ(again.status, 0) << again.err;
  // No seeding lines on the second start: everything was already there.
  EXPECT_EQ(again.out, "vorn_caldrex started (pid: 4242)\nvorn_caldrex started successfully\n");
  EXPECT_EQ(read_file(db()), db_before);
  EXPECT_EQ(read_file(repo_dir() / "repo.toml"), toml_before);

  // fs::remove takes the empty webdav directory as well as the file.
  fs::remove(repo_dir() / "repo.toml");
  fs::remove(repo_dir() / "webdav");
  script_start(*server_);
  auto third = run({"--start"});
  // Only the metadata line comes back; recreating webdav prints nothing.
  EXPECT_EQ(third.out, "[vorn_caldrex] Wrote default repo metadata at " +
                           (repo_dir() / "repo.toml").string() +
                           "\nvorn_caldrex started (pid: 4242)\nvorn_caldrex started successfully\n");
  EXPECT_TRUE(fs::is_directory(repo_dir() / "webdav"));
  // The repository is still untouched after the missing pieces were replaced.
  EXPECT_EQ(read_file(db()), db_before);
}

TEST_F(LauncherTest, NoProcessManager) {
  // With the server gone and its socket file removed, connecting fails with "No such file or
  // directory", which the error chain below passes through word for word.
  server_.reset();
  fs::remove(socket_);
  auto start = run({"--start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "Failed to start vorn_caldrex: failed to connect to default socket " + socket_ +
                           ": Connection error: Failed to connect to " + socket_ +
                           ": No such file or directory\n");
  // The seeding happens even though the start then fails.
  EXPECT_TRUE(fs::exists(db())) << "the repository is seeded before the process manager is tried";

  // A second, empty HOME lets the stop be checked for files it might create.
  TempDir empty_home;
  auto stop = run({"--stop"}, {{"HOME", empty_home.path().string()}});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err, "Failed to stop vorn_caldrex: failed to connect to default socket " + socket_ +
                          ": Connection error: Failed to connect to " + socket_ +
                          ": No such file or directory\n");
  EXPECT_TRUE(fs::is_empty(empty_home.path())) << "stop creates nothing";
}

// Makes each call of the start fail in turn, once with a JSON-RPC error and once with an HTTP 500,
// and checks that the launcher stops at that call and names it.
TEST_F(LauncherTest, ErrorsAtEachStep) {
  const char* rpc = R"({"code":-32000,"message":"boom"})";
  const std::string http500 = http_response(500, "oops", "text/plain");
  const std::string transport = "Transport error: HTTP 500 Internal Server Error from /rpc: oops";
  const std::string rpc_text = "RPC error -32000: boom";
  struct Case {
    const char* name;
    int answered;  // requests answered well before the failing one
    std::string failure;
  } steps[] = {
      {"action.set server", 0, "action_set failed for vorn_caldrex_server: "},
      {"action.set ui", 1, "action_set failed for vorn_caldrex_ui: "},
      {"service.set", 2, "service_set failed for vorn_caldrex: "},
      {"service.restart", 3, "service_restart failed for vorn_caldrex: "},
      {"service.status", 4, "service_status failed: "},
  };
  // A fresh server for every case, so no answer left over from the previous case is served.
  for (const auto& step : steps) {
    for (const bool as_http : {false, true}) {
      // The new server listens on a side path and is renamed over socket_, the only path the
      // launcher connects to.
      server_ = ScriptedServer::unix_socket(socket_ + ".new");
      fs::rename(socket_ + ".new", socket_);
      // Answers carrying both ok and job_id, so they fit whichever of the earlier calls they go
      // to.
      for (int i = 0; i < step.answered; ++i) server_->push(rpc_result(R"({"ok":true,"job_id":1})"));
      server_->push(as_http ? Reply::raw(http500) : rpc_error(rpc));
      auto r = run({"--start"});
      EXPECT_EQ(r.status, 1) << step.name;
      EXPECT_EQ(r.err,
                "Failed to start vorn_caldrex: " + step.failure + (as_http ? transport : rpc_text) + "\n")
          << step.name;
      // The launcher sends nothing after the failed call.
      EXPECT_EQ(server_->bodies().size(), static_cast<std::size_t>(step.answered + 1)) << step.name;
    }
  }
  // And the stop's two calls.
  for (const bool before : {true, false}) {
    server_ = ScriptedServer::unix_socket(socket_ + ".new");
    fs::rename(socket_ + ".new", socket_);
    if (!before) server_->push(rpc_result(R"({"state":"running"})"));
    server_->push(rpc_error(rpc));
    auto r = run({"--stop"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("Failed to stop vorn_caldrex: ") +
                         (before ? "service_status failed for vorn_caldrex: "
                                 : "service_stop failed for vorn_caldrex: ") +
                         rpc_text + "\n");
  }
}

// An error taken from the process manager's answer must reach standard error as one line: line
// feeds and control characters come out escaped, and a deeply nested answer is refused with a
// short message rather than echoed.
TEST_F(LauncherTest, HostileAnswersStayOneLine) {
  struct Case {
    const char* name;
    Reply reply;
    std::string err;
  } cases[] = {
      {"line feed and escapes in a message",
       rpc_error(R"({"code":-32000,"message":"boom\nsecond line\u001b[2J"})"),
       "Failed to start vorn_caldrex: action_set failed for vorn_caldrex_server: RPC error -32000: "
       "boom\\nsecond line\\x1b[2J\n"},
      {"a C1 control", rpc_error(R"({"code":1,"message":"a\u009bb"})"),
       "Failed to start vorn_caldrex: action_set failed for vorn_caldrex_server: RPC error 1: a\\u009bb\n"},
      {"400 KB of nesting",
       Reply::raw(http_response(200, R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(200'000, '[') +
                                         std::string(200'000, ']') + "}")),
       "Failed to start vorn_caldrex: action_set failed for vorn_caldrex_server: Deserialization error: "
       "Failed to parse response: nesting deeper than 256 levels at byte 288\n"},
  };
  // Not const, so each Reply can be moved into its server.
  for (auto& c : cases) {
    server_ = ScriptedServer::unix_socket(socket_ + ".new");
    fs::rename(socket_ + ".new", socket_);
    server_->push(std::move(c.reply));
    auto r = run({"--start"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(LauncherTest, LostOutputDoesNotStopTheStart) {
  // The reader is gone (or about to go) when the first line is written.
  script_start(*server_);
  // bash runs the launcher as $0 and pipes it into a reader that exits at once; PIPESTATUS[0] is
  // the launcher's own status.
  auto piped = run({"-c", "\"$0\" --start | exit 0; echo \"status ${PIPESTATUS[0]}\" >&2", kLauncher}, {},
                   "/bin/bash");
  // Which way it goes depends on whether the launcher wrote before the reader was gone; in both
  // the launcher ends by its own exit, reporting the broken pipe, and is not killed.
  EXPECT_TRUE(piped.err == "status 0\n" ||
              piped.err == "vorn_caldrex: cannot write to standard output: Broken pipe\nstatus 1\n")
      << piped.err;
  // The seeding finished despite the lost output.
  EXPECT_TRUE(fs::exists(repo_dir() / "repo.toml"));
  EXPECT_TRUE(fs::is_directory(repo_dir() / "webdav"));
  EXPECT_EQ(methods(*server_), (std::vector<std::string>{"action.set", "action.set", "service.set",
                                                         "service.restart", "service.status"}))
      << "the service is started all the same";

  // Output that cannot be written at all turns success into status 1.
  server_ = ScriptedServer::unix_socket(socket_ + ".new");
  fs::rename(socket_ + ".new", socket_);
  script_start(*server_);
  // Every write to /dev/full fails with "No space left on device", so the launcher cannot print
  // even its first line.
  auto full = run({"-c", "\"$0\" --start > /dev/full; echo \"status $?\" >&2", kLauncher}, {}, "/bin/bash");
  EXPECT_EQ(full.err, "vorn_caldrex: cannot write to standard output: No space left on device\nstatus 1\n");
  // All five calls were still made; only the exit status shows the failed output.
  EXPECT_EQ(server_->bodies().size(), 5u);

  // Help output that cannot be written also ends with status 1.
  auto help = run({"-c", "\"$0\" --help > /dev/full; echo \"status $?\" >&2", kLauncher}, {}, "/bin/bash");
  EXPECT_EQ(help.err, "vorn_caldrex: cannot write to standard output: No space left on device\nstatus 1\n");
}

// LD_LIBRARY_PATH points at a directory whose libcrypto lacks EVP_Digest, so the seeding fails;
// the start must report this on one line and go on.
TEST_F(LauncherTest, MissingCryptoLibraryIsReportedNotFatal) {
  script_start(*server_);
  auto r = run({"--start"}, {{"LD_LIBRARY_PATH", VORN_NO_CRYPTO_DIR}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "[vorn_caldrex] Failed to initialize caldrex repo at " + db().string() +
                       ": Missing library: libcrypto.so.3 lacks EVP_Digest\n");
  EXPECT_EQ(r.out, "vorn_caldrex started (pid: 4242)\nvorn_caldrex started successfully\n");
  // Nothing is left behind where the repository would have been.
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(LauncherTest, FailedStates) {
  script_start(*server_);
  server_ = ScriptedServer::unix_socket(socket_ + ".new");
  fs::rename(socket_ + ".new", socket_);
  // The first poll reports failed, which ends the start with status 1 at once.
  for (int i = 0; i < 3; ++i) server_->push(rpc_result(R"({"ok":true})"));
  server_->push(rpc_result(R"({"job_id":1,"ok":true})"));
  server_->push(rpc_result(R"({"state":"failed"})"));
  auto start = run({"--start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err, "Failed to start vorn_caldrex: vorn_caldrex: startup failed \u2014 state 'failed'\n");

  // The same server then serves the stop: status running, the stop call, then error in place of a
  // stopped state.
  server_->push(rpc_result(R"({"state":"running"})"));
  server_->push(rpc_result(R"({"cancelled":1,"ok":true})"));
  server_->push(rpc_result(R"({"state":"error"})"));
  auto stop = run({"--stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Failed to stop vorn_caldrex: vorn_caldrex: stop failed \u2014 state 'error'\n");
}

TEST_F(LauncherTest, StopPaths) {
  // An exited service needs no stop call: one service.status and the launcher reports success.
  server_->push(rpc_result(R"({"state":"exited"})"));
  auto already = run({"--stop"});
  EXPECT_EQ(already.status, 0);
  EXPECT_EQ(already.out, "vorn_caldrex is already stopped\nvorn_caldrex stopped successfully\n");
  EXPECT_EQ(methods(*server_), (std::vector<std::string>{"service.status"}));
  EXPECT_FALSE(fs::exists(home_ / "vorn")) << "stop neither seeds nor builds a definition";

  // stopping makes the launcher poll again; halted counts as stopped, so it ends there.
  server_->push(rpc_result(R"({"state":"running","pid":9})"));
  server_->push(rpc_result(R"({"cancelled":1,"ok":true})"));
  server_->push(rpc_result(R"({"state":"stopping"})"));
  server_->push(rpc_result(R"({"state":"halted"})"));
  auto stopped = run({"--stop"});
  EXPECT_EQ(stopped.status, 0);
  EXPECT_EQ(stopped.out, "vorn_caldrex stopped\nvorn_caldrex stopped successfully\n");
}

// Every status after the stop call says stopping, so the launcher gives up after its 15-second
// limit.
TEST_F(LauncherTest, StopTimesOutAfterFifteenSeconds) {
  server_->push(rpc_result(R"({"state":"running"})"));
  server_->push(rpc_result(R"({"cancelled":1,"ok":true})"));
  // set_default answers every request once the queued answers are used up.
  server_->set_default(rpc_result(R"({"state":"stopping"})"));
  const auto start = std::chrono::steady_clock::now();
  auto r = run({"--stop"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Failed to stop vorn_caldrex: vorn_caldrex: stop timeout (15s)\n");
  // The run lasts at least the full limit, showing the launcher waited before giving up.
  EXPECT_GE(took, std::chrono::seconds(15));
}

// Shows how the data directory and socket paths follow HOME and VORN_SOCKET_DIR: both are joined
// as plain strings, so an empty HOME gives "/vorn/var/caldrex" and a trailing slash gives a double
// slash.
TEST_F(LauncherTest, HomeAndSocketDirectoryVariants) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::string> socket_dir;
    // Checked as a prefix, since more lines may follow on standard error.
    std::string err_prefix;  // what the seeding says on standard error
    std::string data_dir;
    std::string sockets;
  } cases[] = {
      {"HOME empty", "", std::nullopt, "[vorn_caldrex] HOME not set; skipping default caldrex repo seeding\n",
       "/vorn/var/caldrex", "/vorn/var/sockets/vorn_caldrex"},
      {"HOME unset", std::nullopt, std::nullopt,
       "[vorn_caldrex] HOME not set; skipping default caldrex repo seeding\n", "/vorn/var/caldrex",
       "/vorn/var/sockets/vorn_caldrex"},
      {"HOME with a trailing slash", home_.path().string() + "/", std::nullopt, "",
       home_.path().string() + "//vorn/var/caldrex",
       home_.path().string() + "//vorn/var/sockets/vorn_caldrex"},
      {"VORN_SOCKET_DIR set", home_.path().string(), "/run/s", "",
       home_.path().string() + "/vorn/var/caldrex", "/run/s/vorn_caldrex"},
      {"VORN_SOCKET_DIR empty", home_.path().string(), "", "", home_.path().string() + "/vorn/var/caldrex",
       "/vorn_caldrex"},
  };
  for (const auto& c : cases) {
    server_ = ScriptedServer::unix_socket(socket_ + ".new");
    fs::rename(socket_ + ".new", socket_);
    script_start(*server_);
    // A nullopt value here leaves the variable unset, overriding run()'s defaults.
    auto r = run({"--start"}, {{"HOME", c.home}, {"VORN_SOCKET_DIR", c.socket_dir}});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.name << ": " << r.err;
    const auto bodies = server_->bodies();
    ASSERT_GE(bodies.size(), 2u) << c.name;
    const auto server = openrpc::Json::parse(bodies[0])["params"]["spec"];
    const auto ui = openrpc::Json::parse(bodies[1])["params"]["spec"];
    // Only the ending is compared, because the script begins with the directory the launcher runs
    // from.
    EXPECT_TRUE(server["script"].get<std::string>().ends_with("/vorn_caldrex_server --path " + c.data_dir))
        << c.name;
    EXPECT_EQ(server["health_checks"][0]["openrpc_socket"], c.sockets + "/rpc.sock") << c.name;
    EXPECT_EQ(ui["kill_other"]["socket"][0], c.sockets + "/ui.sock") << c.name;
  }
  // HOME with a double slash names the same directory as home_, so the seeding landed where db()
  // expects it.
  EXPECT_TRUE(fs::exists(db())) << "the trailing-slash HOME seeded the same place";
}

// Obstacles in the seeding path are reported and the start still succeeds.
TEST_F(LauncherTest, SeedingObstacles) {
  // A plain file where the repositories root should be.
  fs::create_directories(home_ / "vorn/var");
  // A regular file stands where the repositories root directory should be made.
  std::ofstream(home_ / "vorn/var/caldrex") << "in the way";
  script_start(*server_);
  auto blocked = run({"--start"});
  EXPECT_EQ(blocked.status, 0);
  EXPECT_TRUE(blocked.err.starts_with("[vorn_caldrex] Failed to create " +
                                      (home_.path() / "vorn/var/caldrex").string() + ": "))
      << blocked.err;
  // The failure takes exactly one line, and the file in the way is left as it was.
  EXPECT_EQ(std::count(blocked.err.begin(), blocked.err.end(), '\n'), 1) << blocked.err;
  EXPECT_EQ(read_file(home_ / "vorn/var/caldrex"), "in the way");

  // db.caldrex as a directory counts as an existing repository.
  fs::remove(home_ / "vorn/var/caldrex");
  // A directory in the repository's place is taken as an existing repository: it is neither
  // replaced nor seeded into, while repo.toml and webdav are still made.
  fs::create_directories(db());
  script_start(*server_);
  auto dir_db = run({"--start"});
  EXPECT_EQ(dir_db.status, 0) << dir_db.err;
  EXPECT_EQ(dir_db.err, "");
  EXPECT_TRUE(fs::is_empty(db()));
  EXPECT_TRUE(fs::exists(repo_dir() / "repo.toml"));
  EXPECT_TRUE(fs::is_directory(repo_dir() / "webdav"));
}

// Two launchers seed the same empty HOME at the same time; exactly one may report the seeding, and
// the repository must come out whole.
TEST_F(LauncherTest, TwoLaunchersSeedingAtOnce) {
  // Both then fail to connect, so the whole run is the seeding.
  server_.reset();  // the seeding is what is tested; both then fail to connect
  fs::remove(socket_);
  ProgramRun a, b;
  std::thread ta([&] { a = run({"--start"}); });
  std::thread tb([&] { b = run({"--start"}); });
  ta.join();
  tb.join();
  const std::string seeded = "[vorn_caldrex] Seeded default caldrex repo at " + db().string() + "\n";
  // Counts how many of the two runs printed the seeding line.
  const int seeds = (a.out.find(seeded) != std::string::npos) + (b.out.find(seeded) != std::string::npos);
  EXPECT_EQ(seeds, 1) << a.out << b.out;
  for (const auto* r : {&a, &b}) {
    EXPECT_EQ(r->status, 1);
    EXPECT_TRUE(r->err.ends_with("No such file or directory\n")) << r->err;
  }
  auto repo = core::repo::Repository::open_readonly(db());
  ASSERT_TRUE(repo);
  auto checkins = repo->list_checkins();
  ASSERT_TRUE(checkins);
  EXPECT_EQ(checkins->size(), 1u);
  EXPECT_TRUE(repo->read_checkin(checkins->front().hash));
  // SQLite's own integrity check on the file the two runs produced.
  EXPECT_EQ(core::testing::query_one(db(), "PRAGMA integrity_check"), "ok");
}

// A db.caldrex that holds no check-in to lose is set aside (kept beside it)
// and seeded again, and the start says so on standard error.
TEST_F(LauncherTest, UnusableRepositoryIsSetAsideAndSeededAgain) {
  // Each case makes a broken db.caldrex and gives the reason the launcher should report for it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* reason;
  };
  // An empty file, 5000 bytes of garbage, and a repository with a schema but no check-in.
  const Case cases[] = {
      {"zero bytes", [](const fs::path& p) { std::ofstream(p).flush(); }, "Not a vorn_caldrex repository"},
      {"garbage", [](const fs::path& p) { std::ofstream(p) << std::string(5000, 'x'); },
       "Not a vorn_caldrex repository"},
      {"schema without check-in", [](const fs::path& p) { ASSERT_TRUE(core::repo::Repository::init(p)); },
       "it holds no check-in"},
  };
  for (const auto& c : cases) {
    // A separate HOME for each case, so the fixture's repository is not involved; the environment
    // is spelled out to match what run() would set.
    TempDir home;
    const fs::path dir = home.path() / "vorn/var/caldrex/core";
    fs::create_directories(dir);
    c.make(dir / "db.caldrex");
    std::map<std::string, std::optional<std::string>> env{
        {"HOME", home.path().string()}, {"VORN_PROC_SOCKET", socket_}, {"VORN_SOCKET_DIR", std::nullopt}};
    script_start(*server_);
    auto r = testing::run_program(kLauncher, {"--start"}, env);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    const std::string db = (dir / "db.caldrex").string();
    // Dots in the path and the reason are escaped so they match only themselves; the name of the
    // file set aside may hold anything after db.caldrex.broken-.
    const std::regex err("\\[vorn_caldrex\\] Default caldrex repo at " +
                         std::regex_replace(db, std::regex("[.]"), "\\.") + " was unusable \\(" +
                         std::regex_replace(c.reason, std::regex("[.]"), "\\.") +
                         "\\); moved it to [^\\n]*db\\.caldrex\\.broken-[^\\n]*\\n");
    EXPECT_TRUE(std::regex_match(r.err, err)) << c.name << ": " << r.err;
    // The reseeding comes right after the move, in the same start.
    EXPECT_TRUE(r.out.starts_with("[vorn_caldrex] Seeded default caldrex repo at " + db + "\n")) << c.name;
    auto repo = core::repo::Repository::open_readonly(dir / "db.caldrex");
    ASSERT_TRUE(repo) << c.name;
    EXPECT_EQ(repo->list_checkins()->size(), 1u) << c.name;
    // Counts the files set aside, leaving out their -wal and -shm companions.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      // Its -wal and -shm, when it has them, go along with it.
      aside += name.starts_with("db.caldrex.broken-") && !name.ends_with("-wal") && !name.ends_with("-shm");
    }
    EXPECT_EQ(aside, 1) << c.name;

    // The next start finds it sound and says nothing about it.
    script_start(*server_);
    auto again = testing::run_program(kLauncher, {"--start"}, env);
    EXPECT_EQ(again.err, "") << c.name;
    EXPECT_EQ(again.out, "vorn_caldrex started (pid: 4242)\nvorn_caldrex started successfully\n") << c.name;
  }
}

// The first start killed at its n-th file change, for n = 0, 1, 2, ... (every
// third one past the first 30, to keep the run short: there are about 200)
// until it runs to its end; then a normal start. Whatever the moment, the second
// start ends with a readable repository holding exactly the seed check-in
// and a whole repo.toml, and says so in the usual lines.
TEST_F(LauncherTest, KilledAtEveryFileChangeTheNextStartMends) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the test cannot run, because LD_PRELOAD would put the kill library
  // ahead of the sanitizer's runtime.
  GTEST_SKIP() << "the sanitizer runtime must come first; a preloaded library cannot";
#else
  // With no process manager, each start ends right after the seeding and metadata writing, which
  // is the part under test.
  server_.reset();  // no process manager: each run ends after the seeding
  const std::string preload = VORN_KILL_AT_WRITE_PATH;
  int killed = 0;
  // n goes 0 to 29 one by one, then 30, 33, 36 and on; the loop ends at the first run that is not
  // killed, and 1000 only bounds it.
  for (long n = 0; n < 1000; n += n < 30 ? 1 : 3) {
    TempDir home;
    // With a kill point the environment preloads the kill library and tells it which file change
    // to stop at; without one the run is normal.
    auto env = [&](std::optional<std::string> kill_at) {
      std::map<std::string, std::optional<std::string>> e{
          {"HOME", home.path().string()}, {"VORN_PROC_SOCKET", socket_}, {"VORN_SOCKET_DIR", std::nullopt}};
      if (kill_at) {
        e["LD_PRELOAD"] = preload;
        e["VORN_KILL_AT_WRITE"] = *kill_at;
      }
      return e;
    };
    const fs::path db = home.path() / "vorn/var/caldrex/core/db.caldrex";
    const fs::path toml = home.path() / "vorn/var/caldrex/core/repo.toml";
    auto first = testing::run_program(kLauncher, {"--start"}, env(std::to_string(n)));
    // A run killed by SIGKILL is reported as 128 + SIGKILL; any other status means the run got
    // past its last file change.
    if (first.status != 128 + SIGKILL) {
      // Ran to its end: every file change has been a kill point.
      EXPECT_EQ(first.status, 1) << first.err;
      // Guards against the preload doing nothing, which would make the first run end here at once.
      EXPECT_GT(n, 20) << "suspiciously few file changes";
      break;
    }
    ++killed;
    // The run that must mend whatever the killed run left.
    auto second = testing::run_program(kLauncher, {"--start"}, env(std::nullopt));
    EXPECT_EQ(second.status, 1) << "n=" << n << ": " << second.err;
    // Only the usual lines: seeded and/or wrote metadata, then the connection failure.
    std::regex usual_out(
        "(\\[vorn_caldrex\\] Seeded default caldrex repo at [^\\n]*\\n)?"
        "(\\[vorn_caldrex\\] Wrote default repo metadata at [^\\n]*\\n)?");
    EXPECT_TRUE(std::regex_match(second.out, usual_out)) << "n=" << n << ": " << second.out;
    // The start fails only at the connection, not in the seeding.
    EXPECT_TRUE(second.err.starts_with("Failed to start vorn_caldrex: failed to connect"))
        << "n=" << n << ": " << second.err;
    auto repo = core::repo::Repository::open_readonly(db);
    ASSERT_TRUE(repo) << "n=" << n << ": " << repo.error().message();
    auto checkins = repo->list_checkins();
    ASSERT_TRUE(checkins) << "n=" << n;
    // Exactly the seed check-in: not none, and not a second one.
    ASSERT_EQ(checkins->size(), 1u) << "n=" << n;
    auto manifest = repo->read_checkin(checkins->front().hash);
    ASSERT_TRUE(manifest) << "n=" << n << ": " << manifest.error().message();
    EXPECT_EQ(manifest->files.size(), 1u) << "n=" << n;
    // repo.toml is read back whole and parses, not left half written.
    auto metadata = core::repo::read_metadata(toml);
    ASSERT_TRUE(metadata) << "n=" << n;
    EXPECT_EQ(metadata->name, "core") << "n=" << n;
  }
  // Enough kill points were actually reached for the test to mean something.
  EXPECT_GT(killed, 20);
#endif
}

}  // namespace
}  // namespace vorn::launcher
