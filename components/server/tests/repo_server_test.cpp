// The repository server end to end: the real program on a socket in a
// temporary folder, serving repositories written with the store's own
// writer, asked over JSON-RPC as a client would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "testing/run_async.hpp"
#include "testing/run_program.hpp"
#include "testing/temp_dir.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"
#include "vorn/core/repo/history.hpp"
#include "vorn/core/repo/metadata.hpp"
#include "vorn/openrpc/transport.hpp"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::repo::CommitBuilder;
using core::repo::Repository;
using openrpc::Json;

// The folder named by the VORN_BIN_DIR macro, where the server program and nothing else is looked
// up.
const fs::path kBin = VORN_BIN_DIR;

// Connects to `socket` and leaves the connection open without a request.
int idle_connection(const fs::path& socket) {
  // SOCK_CLOEXEC keeps these test connections from being inherited by server processes spawned
  // later.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket.c_str());
  // On failure the descriptor is closed and -1 returned, so wait_until_listening can simply try
  // again.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits (up to 10 s) until something accepts connections at `socket`.
void wait_until_listening(const fs::path& socket) {
  // 1000 tries 10 ms apart make about 10 s. On timeout it returns silently, so callers check
  // afterwards that the socket exists.
  for (int i = 0; i < 1000; ++i) {
    if (const int fd = idle_connection(socket); fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// The server program running for the length of a test.
class ServerProcess {
 public:
  // Starts the server on `root` with `extra` flags, setting VORN_SOCKET_DIR to `socket_dir`. The
  // server's output goes to server.log in that folder, and the constructor waits until the socket
  // accepts connections.
  ServerProcess(const fs::path& root, const fs::path& socket_dir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {(kBin / "vorn_caldrex_server").string(), "--path", root.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> env = testing::environment_with({{"VORN_SOCKET_DIR", socket_dir.string()}});
    std::vector<char*> argv, envp;
    // The char pointers point into `args` and `env`, which must stay alive until posix_spawn has
    // run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    log_ = socket_dir / "server.log";
    // The folder must exist before the spawn opens the log inside it.
    fs::create_directories(socket_dir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The spawned child opens the log as its standard output, in append mode, before the program
    // starts.
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error is made a copy of descriptor 1, so both streams land in the same log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so argv[0] holds the full path of the program.
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The path where the server is expected to create its socket under VORN_SOCKET_DIR.
    socket_ = socket_dir / "vorn_caldrex" / "rpc.sock";
    wait_until_listening(socket_);
  }
  // SIGTERM is followed by waitpid, so the process is reaped before the test goes on or its folder
  // is removed.
  ~ServerProcess() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  const fs::path& socket() const { return socket_; }
  pid_t pid() const { return pid_; }
  std::string log() const { return testing::read_file(log_); }

 private:
  pid_t pid_ = 0;
  fs::path socket_;
  fs::path log_;
};

// The JSON-RPC request text for one call.
std::string request_text(const std::string& method, const Json& params) {
  // A fixed id is enough, because each request travels on a connection of its own.
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 7}}.dump();
}

// The response text to one request, on a fresh connection.
std::expected<std::string, std::string> post(const fs::path& socket, const std::string& body) {
  openrpc::UnixSocketOptions options;
  // 256 MiB leaves room for the 48 MiB file of SlowRequestsRunBesideFastOnes, sent as JSON text.
  options.max_body = 256u << 20;
  options.timeout = 60s;
  auto answer =
      testing::run_async([&] { return openrpc::http_post_unix(socket.string(), "/rpc", body, options); }, 1);
  if (!answer) return std::unexpected(answer.error().message());
  return std::move(*answer);
}

// The whole JSON-RPC response to one call.
Json call(const fs::path& socket, const std::string& method, const Json& params) {
  auto answer = post(socket, request_text(method, params));
  // A transport failure becomes an object with neither "result" nor "error". The test's assertions
  // then fail and print its message, instead of the parse throwing.
  if (!answer) return Json{{"transport_error", answer.error()}};
  return Json::parse(*answer);
}

std::string commit_or_die(CommitBuilder builder) {
  // commit() is called on an rvalue, so the builder is consumed.
  auto hash = std::move(builder).commit();
  // Throwing aborts the test at the failing setup step with the store's message.
  if (!hash) throw std::runtime_error(hash.error().message());
  return *hash;
}

// The length is given explicitly because the bytes include a NUL. Its five bytes are expected back
// as base64 "AAEC//4=".
const std::string kBinary("\0\x01\x02\xff\xfe", 5);

// Three check-ins: README.md grows, bin.dat is binary, dir/a.txt has no final
// line feed; the third is on the branch "feature"; the second is tagged v1.
struct Alpha {
  std::string c1, c2, c3;
};

// Builds the three check-ins on a fresh database. README.md is 6 bytes in c1 and 12 bytes from c2
// on. dir/a.txt is added in c2, and c3 drops bin.dat. Many expectations below depend on these
// exact contents and sizes.
Alpha make_alpha(const fs::path& folder, const std::string& description = "The alpha repository") {
  fs::create_directories(folder);
  auto repo = Repository::init(folder / "db.caldrex");
  if (!repo) throw std::runtime_error(repo.error().message());
  Alpha a;
  a.c1 = commit_or_die(CommitBuilder(*repo)
                           .message("first")
                           .author("ada")
                           .file("README.md", "hello\n")
                           .file("bin.dat", kBinary));
  a.c2 = commit_or_die(CommitBuilder(*repo)
                           .message("second <b>")
                           .author("bob")
                           .parent(a.c1)
                           .file("README.md", "hello\nworld\n")
                           .file("bin.dat", kBinary)
                           .file("dir/a.txt", "a"));
  a.c3 = commit_or_die(CommitBuilder(*repo)
                           .message("third")
                           .author("ada")
                           .parent(a.c2)
                           .branch("feature")
                           .file("README.md", "hello\nworld\n")
                           .file("dir/a.txt", "a"));
  // The tag goes on c2 after all commits, so repo.log shows it on the second record only.
  if (auto r = core::repo::add_tag(*repo, "v1", a.c2); !r) throw std::runtime_error(r.error().message());
  // The metadata name comes from the folder name, and the description is written to repo.toml.
  // "sound", made with the default, therefore lists the same description as alpha.
  auto metadata = core::repo::RepoMetadata::create(folder.filename().string());
  metadata.description = description;
  if (!core::repo::write_metadata(folder / "repo.toml", metadata)) throw std::runtime_error("repo.toml");
  return a;
}

// Runs one SQL statement with text parameters on a repository file, as
// another process damaging or changing it would.
void sql(const fs::path& db_path, const std::string& statement, std::vector<std::string> args = {},
         bool first_is_blob = false) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, statement.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  // Parameters are bound by position from 1. With first_is_blob, the first argument is bound as a
  // blob instead of text.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int n = static_cast<int>(args[i].size());
    if (i == 0 && first_is_blob) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the vector's strings need not outlive the
      // bind.
      sqlite3_bind_blob(stmt, 1, args[i].data(), n, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), n, SQLITE_TRANSIENT);
    }
  }
  // Only a hard error fails the check; SQLITE_DONE and SQLITE_ROW both pass.
  EXPECT_NE(sqlite3_step(stmt), SQLITE_ERROR) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Flips one byte in the middle of the stored form of artifact `hash`.
void damage(const fs::path& db_path, const std::string& hash) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT content FROM blob WHERE uuid = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  // The column bytes are copied into a string before finalize, because the pointer SQLite returns
  // is valid only until then.
  std::string content(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  // More than 6 bytes keeps the flipped index inside the content and past its first four bytes.
  ASSERT_GT(content.size(), 6u);
  // For 20 bytes the index is 4 + 16/2 = 12. XOR with 0x55 always changes the byte.
  content[4 + (content.size() - 4) / 2] ^= 0x55;
  // Written back as a blob, so the flipped bytes are stored exactly.
  sql(db_path, "UPDATE blob SET content = ?1 WHERE uuid = ?2", {content, hash}, true);
}

void expect_checkin(const Json& record, const std::string& hash, const std::string& user,
                    const std::string& comment, const std::string& branch, const Json& tags,
                    const Json& parents, const std::string& context) {
  SCOPED_TRACE(context);
  ASSERT_TRUE(record.is_object()) << record.dump();
  EXPECT_EQ(record["hash"], hash);
  // Only the shape of the time is checked, because the commit time is whatever the clock said when
  // the test ran.
  EXPECT_TRUE(
      std::regex_match(record["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << record["time"];
  EXPECT_EQ(record["user"], user);
  EXPECT_EQ(record["comment"], comment);
  EXPECT_EQ(record["branch"], branch);
  EXPECT_EQ(record["tags"], tags);
  EXPECT_EQ(record["parents"], parents);
}

class ServerTest : public ::testing::Test {
 protected:
  // Alpha is built before any server starts. Each test calls start itself, so it can first change
  // the repositories or choose flags.
  void SetUp() override {
    fs::create_directories(root_);
    alpha_ = make_alpha(root_ / "alpha");
  }
  Json call(const std::string& method, const Json& params = Json::object()) {
    return vorn::call(server_->socket(), method, params);
  }
  Json result(const std::string& method, const Json& params = Json::object()) {
    Json response = call(method, params);
    EXPECT_TRUE(response.contains("result")) << method << " " << params.dump() << ": " << response.dump();
    // When "result" is missing, a null Json is returned after the expectation has failed, so later
    // lookups do not throw.
    return response.value("result", Json());
  }
  void TearDown() override {
    // The server's own log is printed only when the test failed, to show what it said.
    if (HasFailure() && server_) std::cerr << "server log:\n" << server_->log();
  }
  void start(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<ServerProcess>(root_, dir_ / "sockets", std::move(extra));
    // Checked here because wait_until_listening gives up silently.
    ASSERT_TRUE(fs::exists(server_->socket())) << server_->log();
  }

  // Declared before server_, so the server is stopped before the temporary folder is removed.
  testing::TempDir dir_;
  fs::path root_ = dir_ / "repos";
  Alpha alpha_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ServerTest, MethodsAnswerAsDocumented) {
  start();
  const Alpha& a = alpha_;
  const Json none = Json::array();
  struct Case {
    const char* name;
    std::string method;
    Json params;
    std::function<void(const Json&)> check;
  };
  // Each case runs against the same running server and the same unchanged alpha, so the cases do
  // not affect each other.
  const std::vector<Case> cases = {
      {"health", "health", Json::object(),
       [](const Json& r) {
         EXPECT_EQ(r, Json({{"ok", true}}));
       }},
      {"list", "repo.list", Json::object(),
       [&](const Json& r) {
         ASSERT_EQ(r.size(), 1u) << r.dump();
         EXPECT_EQ(r[0]["name"], "alpha");
         EXPECT_EQ(r[0]["description"], "The alpha repository");
         expect_checkin(r[0]["latest"], a.c3, "ada", "third", "feature", none, Json{a.c2}, "latest");
       }},
      {"log",
       "repo.log",
       {{"repo", "alpha"}},
       [&](const Json& r) {
         // Check-ins come newest first. "next" is null when the page reached the first check-in.
         ASSERT_EQ(r["checkins"].size(), 3u) << r.dump();
         expect_checkin(r["checkins"][0], a.c3, "ada", "third", "feature", none, Json{a.c2}, "c3");
         expect_checkin(r["checkins"][1], a.c2, "bob", "second <b>", "trunk", Json{"v1"}, Json{a.c1}, "c2");
         expect_checkin(r["checkins"][2], a.c1, "ada", "first", "trunk", none, none, "c1");
         EXPECT_TRUE(r["next"].is_null());
       }},
      {"log page",
       "repo.log",
       {{"repo", "alpha"}, {"limit", 2}},
       [&](const Json& r) {
         ASSERT_EQ(r["checkins"].size(), 2u) << r.dump();
         // With a limit of 2 the page is c3 and c2, and "next" is the last hash returned.
         EXPECT_EQ(r["next"], a.c2);
       }},
      {"log after",
       "repo.log",
       {{"repo", "alpha"}, {"limit", 2}, {"after", a.c2.substr(0, 10)}},
       [&](const Json& r) {
         ASSERT_EQ(r["checkins"].size(), 1u) << r.dump();
         EXPECT_EQ(r["checkins"][0]["hash"], a.c1);
         EXPECT_TRUE(r["next"].is_null());
       }},
      {"log of a branch",
       "repo.log",
       {{"repo", "alpha"}, {"branch", "feature"}},
       [&](const Json& r) {
         ASSERT_EQ(r["checkins"].size(), 1u) << r.dump();
         EXPECT_EQ(r["checkins"][0]["hash"], a.c3);
       }},
      {"checkin by prefix",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", a.c2.substr(0, 12)}},
       [&](const Json& r) {
         expect_checkin(r["checkin"], a.c2, "bob", "second <b>", "trunk", Json{"v1"}, Json{a.c1}, "c2");
         EXPECT_EQ(r["children"], Json{a.c3});
         ASSERT_EQ(r["files"].size(), 3u) << r.dump();
         EXPECT_EQ(r["files"][0]["name"], "README.md");
         // README.md is "hello\nworld\n", 12 bytes. Files come sorted by name.
         EXPECT_EQ(r["files"][0]["size"], 12);
         EXPECT_EQ(r["files"][1]["name"], "bin.dat");
         EXPECT_EQ(r["files"][1]["size"], 5);
         EXPECT_EQ(r["files"][2]["name"], "dir/a.txt");
       }},
      {"checkin without its files",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", a.c2}, {"files", false}},
       [&](const Json& r) {
         expect_checkin(r["checkin"], a.c2, "bob", "second <b>", "trunk", Json{"v1"}, Json{a.c1}, "c2");
         EXPECT_EQ(r["children"], Json{a.c3});
         // With files false, the key is left out altogether rather than sent as an empty array.
         EXPECT_FALSE(r.contains("files")) << r.dump();
       }},
      {"checkin with files asked for",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", a.c3}, {"files", true}},
       [&](const Json& r) {
         EXPECT_EQ(r["children"], Json::array());
         EXPECT_EQ(r["files"].size(), 2u) << r.dump();
       }},
      {"files of the latest",
       "repo.files",
       {{"repo", "alpha"}},
       [&](const Json& r) {
         EXPECT_EQ(r["checkin"], a.c3);
         ASSERT_EQ(r["files"].size(), 2u) << r.dump();
         // The files of c3: bin.dat is gone, so dir/a.txt is second.
         EXPECT_EQ(r["files"][1]["name"], "dir/a.txt");
         EXPECT_EQ(r["files"][1]["size"], 1);
       }},
      {"cat text",
       "repo.cat",
       {{"repo", "alpha"}, {"file", "README.md"}},
       [&](const Json& r) {
         EXPECT_EQ(r["checkin"], a.c3);
         EXPECT_EQ(r["name"], "README.md");
         EXPECT_EQ(r["size"], 12);
         EXPECT_EQ(r["encoding"], "utf-8");
         EXPECT_EQ(r["content"], "hello\nworld\n");
         // The content hash is 64 hexadecimal characters long.
         EXPECT_EQ(r["hash"].get<std::string>().size(), 64u);
       }},
      {"cat binary at a check-in",
       "repo.cat",
       {{"repo", "alpha"}, {"file", "bin.dat"}, {"checkin", a.c1}},
       [&](const Json& r) {
         EXPECT_EQ(r["checkin"], a.c1);
         EXPECT_EQ(r["size"], 5);
         EXPECT_EQ(r["encoding"], "base64");
         // The five bytes of kBinary are not text, so they come as base64.
         EXPECT_EQ(r["content"], "AAEC//4=");
       }},
      {"history",
       "repo.history",
       {{"repo", "alpha"}, {"file", "bin.dat"}},
       [&](const Json& r) {
         EXPECT_EQ(r["file"], "bin.dat");
         ASSERT_EQ(r["entries"].size(), 2u) << r.dump();
         // Newest first: bin.dat was removed in c3 and added in c1. c2 left it unchanged, so c2
         // has no entry.
         EXPECT_EQ(r["entries"][0]["checkin"]["hash"], a.c3);
         EXPECT_EQ(r["entries"][0]["change"], "removed");
         EXPECT_EQ(r["entries"][1]["checkin"]["hash"], a.c1);
         EXPECT_EQ(r["entries"][1]["change"], "added");
         EXPECT_EQ(r["entries"][1]["hash"].get<std::string>().size(), 64u);
         EXPECT_TRUE(r["next"].is_null());
       }},
      {"history page",
       "repo.history",
       {{"repo", "alpha"}, {"file", "README.md"}, {"limit", 1}},
       [&](const Json& r) {
         ASSERT_EQ(r["entries"].size(), 1u) << r.dump();
         // README.md's newest change is c2, because c3 kept the same content. The page holds one
         // entry, so "next" is c2.
         EXPECT_EQ(r["entries"][0]["change"], "changed");
         EXPECT_EQ(r["entries"][0]["checkin"]["hash"], a.c2);
         EXPECT_EQ(r["next"], a.c2);
       }},
      {"diff",
       "repo.diff",
       {{"repo", "alpha"}, {"from", a.c1}, {"to", a.c2}},
       [&](const Json& r) {
         EXPECT_EQ(r["from"], a.c1);
         EXPECT_EQ(r["to"], a.c2);
         EXPECT_EQ(r["truncated"], false);
         // bin.dat is the same in c1 and c2, so only README.md and dir/a.txt differ.
         ASSERT_EQ(r["files"].size(), 2u) << r.dump();
         const Json& readme = r["files"][0];
         EXPECT_EQ(readme["name"], "README.md");
         EXPECT_EQ(readme["status"], "changed");
         EXPECT_EQ(readme["old_size"], 6);
         EXPECT_EQ(readme["new_size"], 12);
         EXPECT_EQ(readme["binary"], false);
         EXPECT_EQ(readme["added"], 1);
         EXPECT_EQ(readme["removed"], 0);
         ASSERT_EQ(readme["hunks"].size(), 1u);
         EXPECT_EQ(readme["hunks"][0]["lines"], Json({" hello", "+world"}));
         const Json& added = r["files"][1];
         EXPECT_EQ(added["name"], "dir/a.txt");
         EXPECT_EQ(added["status"], "added");
         // An added file has an empty old hash.
         EXPECT_EQ(added["old_hash"], "");
         ASSERT_EQ(added["hunks"].size(), 1u);
         // dir/a.txt holds "a" with no final line feed, so the hunk ends with the marker line.
         EXPECT_EQ(added["hunks"][0]["lines"], Json({"+a", "\\ No newline at end of file"}));
       }},
      {"diff without context",
       "repo.diff",
       {{"repo", "alpha"}, {"from", a.c2}, {"to", a.c3}, {"context", 0}},
       [&](const Json& r) {
         ASSERT_EQ(r["files"].size(), 1u) << r.dump();
         EXPECT_EQ(r["files"][0]["name"], "bin.dat");
         EXPECT_EQ(r["files"][0]["status"], "removed");
         EXPECT_EQ(r["files"][0]["binary"], true);
         // Binary files carry no hunks. With zero context, README.md and dir/a.txt are equal in c2
         // and c3 and are not listed.
         EXPECT_EQ(r["files"][0]["hunks"], Json::array());
       }},
      {"branches",
       "repo.branches",
       {{"repo", "alpha"}},
       [&](const Json& r) {
         ASSERT_EQ(r.size(), 2u) << r.dump();
         // Branches are sorted by name. trunk's tip is c2, because c3 went to feature.
         EXPECT_EQ(r[0]["name"], "feature");
         EXPECT_EQ(r[0]["tip"], a.c3);
         EXPECT_EQ(r[1]["name"], "trunk");
         EXPECT_EQ(r[1]["tip"], a.c2);
       }},
      {"tags",
       "repo.tags",
       {{"repo", "alpha"}},
       [&](const Json& r) {
         ASSERT_EQ(r.size(), 1u) << r.dump();
         EXPECT_EQ(r[0]["name"], "v1");
         EXPECT_EQ(r[0]["checkin"], a.c2);
       }},
      {"verify",
       "repo.verify",
       {{"repo", "alpha"}},
       [&](const Json& r) {
         EXPECT_EQ(r, Json({{"problems", Json::array()}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(result(c.method, c.params));
  }
}

TEST_F(ServerTest, BadParamsAndUnknownNames) {
  start();
  const std::string c1 = alpha_.c1;
  // A file's content hash, used below as a check-in that names no check-in.
  const std::string readme = result("repo.files", {{"repo", "alpha"}})["files"][0]["hash"];
  struct Case {
    const char* name;
    std::string method;
    Json params;
    int code;
    // Only a part of the message is matched, so the wording around it may change.
    std::string message;  // a part of the error's message
  };
  const std::vector<Case> cases = {
      {"no repo", "repo.log", Json::object(), -32602, "Invalid params: `repo` is required"},
      {"repo not a string", "repo.log", {{"repo", 5}}, -32602, "`repo` must be a string"},
      {"params an array", "repo.log", Json::array({"alpha"}), -32602, "params must be an object"},
      {"limit 0",
       "repo.log",
       {{"repo", "alpha"}, {"limit", 0}},
       -32602,
       "`limit` must be an integer from 1 to 1000"},
      {"limit too big", "repo.log", {{"repo", "alpha"}, {"limit", 1001}}, -32602, "`limit`"},
      {"limit fractional", "repo.log", {{"repo", "alpha"}, {"limit", 1.5}}, -32602, "`limit`"},
      {"limit text", "repo.log", {{"repo", "alpha"}, {"limit", "5"}}, -32602, "`limit`"},
      {"after unknown", "repo.log", {{"repo", "alpha"}, {"after", "00000000"}}, -32004, "unknown check-in"},
      {"checkin a number",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", 12}},
       -32602,
       "`checkin` must be a hash"},
      {"checkin an object",
       "repo.cat",
       {{"repo", "alpha"}, {"file", "README.md"}, {"checkin", Json::object()}},
       -32602,
       "`checkin`"},
      {"checkin not hex", "repo.checkin", {{"repo", "alpha"}, {"checkin", "trunk"}}, -32602, "`checkin`"},
      {"checkin missing", "repo.checkin", {{"repo", "alpha"}}, -32602, "`checkin` is required"},
      {"files not a boolean",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", c1}, {"files", "no"}},
       -32602,
       "`files` must be true or false"},
      {"files a number",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", c1}, {"files", 0}},
       -32602,
       "`files`"},
      {"checkin unknown",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", "0000000000"}},
       -32004,
       "unknown check-in '0000000000'"},
      {"checkin is a file",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", readme}},
       -32004,
       "unknown check-in"},
      {"file missing", "repo.cat", {{"repo", "alpha"}}, -32602, "`file` is required"},
      {"file a number", "repo.cat", {{"repo", "alpha"}, {"file", 3}}, -32602, "`file` must be a string"},
      {"file unknown",
       "repo.cat",
       {{"repo", "alpha"}, {"file", "nope.txt"}, {"checkin", c1}},
       -32004,
       "no file 'nope.txt' in check-in " + c1},
      {"history of no file",
       "repo.history",
       {{"repo", "alpha"}, {"file", "nope.txt"}},
       -32004,
       "no file 'nope.txt'"},
      {"diff context",
       "repo.diff",
       {{"repo", "alpha"}, {"from", c1}, {"to", c1}, {"context", 101}},
       -32602,
       "`context` must be an integer from 0 to 100"},
      {"diff without to", "repo.diff", {{"repo", "alpha"}, {"from", c1}}, -32602, "`to` is required"},
      {"unknown repo", "repo.log", {{"repo", "nope"}}, -32004, "unknown repository 'nope'"},
      {"parent folder",
       "repo.cat",
       {{"repo", "../etc"}, {"file", "x"}},
       -32004,
       "unknown repository '../etc'"},
      {"dot", "repo.files", {{"repo", "."}}, -32004, "unknown repository '.'"},
      {"nested path", "repo.files", {{"repo", "alpha/x"}}, -32004, "unknown repository 'alpha/x'"},
      {"NUL in name", "repo.files", {{"repo", std::string("alpha\0x", 7)}}, -32004, "unknown repository"},
      {"unknown method", "repo.push", {{"repo", "alpha"}}, -32601, "Method not found: repo.push"},
  };
  // Every case must fail with the given code and a message holding the given part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json response = call(c.method, c.params);
    ASSERT_TRUE(response.contains("error")) << response.dump();
    EXPECT_EQ(response["error"]["code"], c.code) << response.dump();
    EXPECT_NE(response["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << response.dump();
  }
}

TEST_F(ServerTest, CorruptionIsReportedAndNamesTheArtifact) {
  const fs::path db = root_ / "alpha" / "db.caldrex";
  // The file list is read from the running server before the damage, to learn the content hash of
  // README.md.
  const Json files = [&] {
    start();
    return result("repo.files", {{"repo", "alpha"}})["files"];
  }();
  const std::string readme = files[0]["hash"];
  // README.md has the same content in c2 and c3, so this one damaged blob breaks the file in the
  // latest check-in too.
  damage(db, readme);
  damage(db, alpha_.c2);
  // A database file that is no database, and a folder that loops.
  fs::create_directories(root_ / "garbage");
  // A regular file that is not a database passes lease's stat checks, so only opening it reports
  // the corruption.
  std::ofstream(root_ / "garbage" / "db.caldrex") << "this is not a repository database, just text";
  // The relative target "loop" resolves to the link itself, giving a symbolic-link loop.
  // "dangling" points nowhere and is expected to be left out of the listing.
  fs::create_directory_symlink("loop", root_ / "loop");
  fs::create_directory_symlink("nowhere", root_ / "dangling");
  make_alpha(root_ / "sound");

  struct Case {
    const char* name;
    std::string method;
    Json params;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"damaged file",
       "repo.cat",
       {{"repo", "alpha"}, {"file", "README.md"}},
       -32005,
       "corrupt artifact " + readme},
      {"damaged check-in",
       "repo.checkin",
       {{"repo", "alpha"}, {"checkin", alpha_.c2}},
       -32005,
       "corrupt artifact " + alpha_.c2},
      {"damaged check-in's files",
       "repo.files",
       {{"repo", "alpha"}, {"checkin", alpha_.c2.substr(0, 8)}},
       -32005,
       "corrupt artifact " + alpha_.c2},
      {"not a database", "repo.log", {{"repo", "garbage"}}, -32005, "corrupt repository 'garbage'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json response = call(c.method, c.params);
    ASSERT_TRUE(response.contains("error")) << response.dump();
    EXPECT_EQ(response["error"]["code"], c.code) << response.dump();
    EXPECT_NE(response["error"]["message"].get<std::string>().find(c.message), std::string::npos)
        << response.dump();
  }
  // What is sound still reads.
  EXPECT_EQ(result("repo.cat", {{"repo", "alpha"}, {"file", "dir/a.txt"}})["content"], "a");
  EXPECT_EQ(result("repo.log", {{"repo", "alpha"}})["checkins"].size(), 3u);

  // verify must name both damaged artifacts among its problems.
  const Json problems = result("repo.verify", {{"repo", "alpha"}})["problems"];
  std::set<std::string> named;
  for (const auto& p : problems) named.insert(p["artifact"].get<std::string>());
  EXPECT_TRUE(named.contains(readme)) << problems.dump();
  EXPECT_TRUE(named.contains(alpha_.c2)) << problems.dump();

  // One entry's trouble stays its own.
  const Json list = result("repo.list");
  // alpha, garbage, loop and sound in name order. "dangling" is missing, because its target does
  // not exist.
  ASSERT_EQ(list.size(), 4u) << list.dump();
  EXPECT_EQ(list[0]["name"], "alpha");
  EXPECT_EQ(list[1]["name"], "garbage");
  EXPECT_NE(list[1]["error"].get<std::string>().find("corrupt repository 'garbage'"), std::string::npos);
  // The loop entry carries only its name and the operating system's error text.
  EXPECT_EQ(list[2], Json({{"name", "loop"}, {"error", "Too many levels of symbolic links"}}));
  EXPECT_EQ(list[3]["name"], "sound");
  EXPECT_EQ(list[3]["description"], "The alpha repository");
}

TEST_F(ServerTest, SeesWhatOtherProcessesChange) {
  start();
  EXPECT_EQ(result("repo.log", {{"repo", "alpha"}})["checkins"].size(), 3u);
  {
    // A second writer in this process stands for another program committing while the server has
    // handles open.
    auto repo = Repository::open(root_ / "alpha" / "db.caldrex");
    ASSERT_TRUE(repo);
    commit_or_die(
        CommitBuilder(*repo).message("fourth").author("cy").parent(alpha_.c3).file("new.txt", "n\n"));
  }
  const Json log = result("repo.log", {{"repo", "alpha"}});
  ASSERT_EQ(log["checkins"].size(), 4u);
  EXPECT_EQ(log["checkins"][0]["comment"], "fourth");

  // A repository replaced by another under the same name: the whole folder,
  // since a database in write-ahead-log mode travels with its -wal and -shm.
  const Alpha other = make_alpha(dir_ / "other", "replaced");
  fs::remove_all(root_ / "alpha");
  // The rename gives root_/alpha another inode, which the next lease notices.
  fs::rename(dir_ / "other", root_ / "alpha");
  EXPECT_EQ(result("repo.log", {{"repo", "alpha"}})["checkins"][0]["hash"], other.c3);

  // A time far outside the calendar never shows as a negative year.
  sql(root_ / "alpha" / "db.caldrex", "UPDATE event SET mtime = -1e12");
  const Json far_out = result("repo.log", {{"repo", "alpha"}});
  for (const auto& c : far_out["checkins"]) {
    const std::string time = c["time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << time;
  }
}

TEST_F(ServerTest, RefusesContentOverTheLimitBeforeReadingIt) {
  start();
  const std::string readme = result("repo.files", {{"repo", "alpha"}})["files"][0]["hash"];
  // The stored size claims far more than the limit: refused from the row alone.
  sql(root_ / "alpha" / "db.caldrex", "UPDATE blob SET size = 5000000000 WHERE uuid = ?1", {readme});
  const Json response = call("repo.cat", {{"repo", "alpha"}, {"file", "README.md"}});
  ASSERT_TRUE(response.contains("error")) << response.dump();
  EXPECT_EQ(response["error"]["code"], -32006);
  EXPECT_NE(response["error"]["message"].get<std::string>().find("too large"), std::string::npos)
      << response.dump();
}

// The answer to `method` while measuring when it came, on a thread of its own.
struct Timed {
  std::future<Json> answer;
  // Shared with the thread, so the thread can store into it after the Timed value has been moved.
  std::shared_ptr<std::atomic<std::int64_t>> done_at = std::make_shared<std::atomic<std::int64_t>>(0);
};

std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Calls on a thread of its own; `done_at` is when the whole answer had
// arrived, before it is parsed.
Timed timed_call(const fs::path& socket, std::string method, Json params) {
  Timed t;
  // socket, method and params are captured by copy, because the thread may outlive the caller's
  // variables.
  t.answer = std::async(std::launch::async, [socket, method, params, done = t.done_at] {
    auto text = post(socket, request_text(method, params));
    // Stored before parsing, so parsing a 48 MiB answer does not count toward when it arrived.
    done->store(now_ns());
    return text ? Json::parse(*text) : Json{{"transport_error", text.error()}};
  });
  return t;
}

TEST_F(ServerTest, SlowRequestsRunBesideFastOnes) {
  // A large file takes a while to read and send; small requests to the same
  // repository answer meanwhile.
  std::string big(48u << 20, '\0');
  // Letters only, so the file is text. For example, byte 0 is 'a' and byte 1 is 'a' + 7919 % 26 =
  // 'p'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919 % 26));
  {
    auto repo = Repository::open(root_ / "alpha" / "db.caldrex");
    ASSERT_TRUE(repo);
    commit_or_die(CommitBuilder(*repo)
                      .message("big")
                      .author("ada")
                      .parent(alpha_.c3)
                      .file("README.md", "hello\nworld\n")
                      .file("dir/a.txt", "a")
                      .file("big.txt", std::move(big)));
  }
  // The big check-in is committed before the server starts. Two workers let one request serve the
  // large file while the other serves the rest.
  start({"--workers", "2"});
  Timed slow = timed_call(server_->socket(), "repo.cat", {{"repo", "alpha"}, {"file", "big.txt"}});
  // The pause lets the large request reach the server before the small ones.
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(result("repo.log", {{"repo", "alpha"}, {"limit", 1}})["checkins"][0]["comment"], "big");
    EXPECT_EQ(result("repo.cat", {{"repo", "alpha"}, {"file", "dir/a.txt"}})["content"], "a");
  }
  const std::int64_t fast_done = now_ns();
  const Json big_answer = slow.answer.get();
  // 48 << 20 is 50331648 bytes.
  EXPECT_EQ(big_answer["result"]["size"], 48u << 20) << big_answer.dump().substr(0, 300);
  EXPECT_LT(fast_done, slow.done_at->load()) << "the small requests waited for the large one";
}

TEST_F(ServerTest, LockedRepositoryDelaysOnlyItself) {
  make_alpha(root_ / "beta");
  // A 4000 ms busy timeout is longer than the 3 s allowed below, so a wait on the lock would show
  // in others_took.
  start({"--workers", "2", "--busy-timeout-ms", "4000"});
  // Open handles first, as a server that has been running would have them.
  result("repo.log", {{"repo", "alpha"}});
  result("repo.log", {{"repo", "beta"}});

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((root_ / "alpha" / "db.caldrex").c_str(), &holder), SQLITE_OK);
  // An exclusive transaction from another connection holds alpha's database lock until the
  // ROLLBACK below.
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  Timed locked = timed_call(server_->socket(), "repo.log", {{"repo", "alpha"}});
  // The pause lets the alpha request reach the server and start waiting before beta is timed.
  std::this_thread::sleep_for(50ms);
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result("repo.log", {{"repo", "beta"}})["checkins"].size(), 3u);
  const auto others_took = std::chrono::steady_clock::now() - begin;
  const std::int64_t others_done = now_ns();
  const Json answer = locked.answer.get();
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  // The alpha request may succeed while the lock is held. Its error is checked only when it
  // failed.
  if (answer.contains("error")) {
    // A reader the lock does block waits its busy time, then says why.
    EXPECT_EQ(answer["error"]["code"], -32603);
    EXPECT_NE(answer["error"]["message"].get<std::string>().find("locked"), std::string::npos)
        << answer.dump();
    EXPECT_LT(others_done, locked.done_at->load());
  }
  EXPECT_LT(others_took, 3s) << "requests to another repository waited for the lock";
  // After the rollback, alpha answers normally again.
  EXPECT_EQ(result("repo.log", {{"repo", "alpha"}})["checkins"].size(), 3u);
}

// CPU time (user + system) the process has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may contain spaces. Reading starts two characters past the
  // last ')', at field 3, the process state.
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // i counts fields from 3, so field 14 is utime and field 15 is stime.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST_F(ServerTest, ConnectionsBeyondTheCapWaitTheirTurn) {
  start({"--max-connections", "3"});
  std::vector<int> idle;
  // Three idle connections fill the cap of three without sending a request.
  for (int i = 0; i < 3; ++i) idle.push_back(idle_connection(server_->socket()));
  std::this_thread::sleep_for(100ms);
  Timed waiting = timed_call(server_->socket(), "health", Json::object());
  // Within 300 ms the fourth connection must get no answer, because it is still waiting for a free
  // place.
  EXPECT_EQ(waiting.answer.wait_for(300ms), std::future_status::timeout) << "answered beyond the cap";
  ::close(idle.back());
  idle.pop_back();
  // Closing one idle connection frees a place, and the waiting request then answers.
  EXPECT_EQ(waiting.answer.get()["result"], Json({{"ok", true}}));
  for (int fd : idle) ::close(fd);
}

TEST_F(ServerTest, OutOfDescriptorsDoesNotSpin) {
  // Run the server with few descriptors through a shell that lowers the limit.
  const std::string script = dir_.path().string() + "/low-limit.sh";
  // exec replaces the shell, so the spawned pid is the server itself and cpu_ticks measures the
  // server.
  std::ofstream(script) << "#!/bin/sh\nulimit -n 24\nexec " << (kBin / "vorn_caldrex_server").string()
                        << " \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  std::vector<std::string> env =
      testing::environment_with({{"VORN_SOCKET_DIR", (dir_ / "sockets").string()}});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The connection cap is set high, so the 24-descriptor limit is what the 40 connections run
  // into.
  std::vector<std::string> args = {script, "--path", root_.string(), "--max-connections", "1000"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  const fs::path socket = dir_ / "sockets" / "vorn_caldrex" / "rpc.sock";
  wait_until_listening(socket);
  ASSERT_TRUE(fs::exists(socket));

  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(idle_connection(socket));
  // The pause lets the server reach the out-of-descriptors state before the CPU time is measured.
  std::this_thread::sleep_for(200ms);
  const long before = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  const long spent = cpu_ticks(pid) - before;
  // Under 40 ticks in one second, checked against the process's own user and system time.
  EXPECT_LT(spent, 40) << "ticks of CPU in one second while out of descriptors";
  for (int fd : idle) ::close(fd);
  // Once the descriptors are freed, the server must answer again.
  EXPECT_EQ(vorn::call(socket, "health", Json::object())["result"], Json({{"ok", true}}));
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace
}  // namespace vorn
