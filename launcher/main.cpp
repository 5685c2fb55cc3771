#include "main.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"
#include "vorn/core/repo/history.hpp"
#include "vorn/core/repo/metadata.hpp"
#include "vorn/core/time.hpp"
#include "vorn/openrpc/transport.hpp"
#include "vorn/proc_sdk/factory.hpp"
#include "vorn/proc_sdk/socket.hpp"
#include "vorn/support/text.hpp"

namespace vorn::launcher {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kStartTimeoutSecs = 30;
constexpr std::uint64_t kStopTimeoutSecs = 15;

constexpr std::string_view kSeedMessage = "seed: initial README for default core repository";
constexpr std::string_view kSeedReadme =
    "# core\n\nThis is the default VornCaldrex repository, seeded automatically on first start of "
    "vorn_caldrex_server.\n";
static_assert(kSeedReadme.size() == 112);

// The first error met writing standard output, for the final report.
int output_errno = 0;

// A path as one word of an action's script, which the process manager splits
// by shell rules: as it is when it holds nothing those rules treat specially
// (so an ordinary path gives the same script as ever), else single-quoted.
std::string script_word(const std::string& path) {
  const bool plain = !path.empty() && std::ranges::none_of(path, [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\'' ||
           c == '"' || c == '\\';
  });
  if (plain) return path;
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

void print_out(const std::string& line) {
  if ((std::fputs((line + "\n").c_str(), stdout) == EOF || std::fflush(stdout) != 0) && output_errno == 0)
    output_errno = errno;
}

void print_err(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// One "/" between the two, unless `base` already ends with one.
std::string join(const std::string& base, std::string_view part) {
  return base.ends_with('/') ? base + std::string(part) : base + "/" + std::string(part);
}

// Whether the file system can tell anything about `path` (links followed).
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::unexpected<LauncherError> fail(proc_sdk::ProcSdkError cause) {
  return std::unexpected(LauncherError(std::move(cause)));
}

}  // namespace

namespace {

// What an existing db.caldrex is: a repository with at least one check-in
// (usable), something that can safely be replaced because it holds no
// check-in to lose (broken: empty, not a database, no tables, no check-in),
// or something that cannot be told apart right now (a lock, an I/O error).
struct RepoState {
  enum Kind { Usable, Broken, Unknown } kind = Usable;
  std::string reason;
};

// SQLite's primary result code for "attempt to write a readonly database".
constexpr int kSqliteReadonly = 8;

RepoState inspect_repo(const std::string& db) {
  std::error_code ec;
  if (fs::is_directory(db, ec)) return {};  // counts as a repository, as always
  auto check = [](const core::repo::Repository& repo) -> RepoState {
    auto latest = core::repo::latest_checkin(repo);
    if (!latest) return {RepoState::Unknown, latest.error().message()};
    if (!*latest) return {RepoState::Broken, "it holds no check-in"};
    return {};
  };
  auto repo = core::repo::Repository::open_readonly(db);
  if (repo) return check(*repo);
  const auto& error = repo.error();
  if (error.kind() == core::ErrorKind::NotARepository) return {RepoState::Broken, error.message()};
  if (error.kind() == core::ErrorKind::Database && (error.sqlite_code() & 0xff) == kSqliteReadonly) {
    // A journal left by an interrupted writer needs a writer to roll it back.
    auto rw = core::repo::Repository::open(db);
    if (rw) return check(*rw);
    return {RepoState::Unknown, rw.error().message()};
  }
  return {RepoState::Unknown, error.message()};
}

void set_aside_if_broken(const std::string& db) {
  const std::string tag = "[vorn_caldrex] ";
  const RepoState state = inspect_repo(db);
  if (state.kind == RepoState::Usable) return;
  if (state.kind == RepoState::Unknown) {
    print_err(tag + "Cannot check default caldrex repo at " + db + ": " + state.reason);
    return;
  }
  // Kept beside it rather than deleted: whatever it holds stays for a person to look at.
  const std::string aside = db + ".broken-" +
                            core::format_utc(core::julian_day_from_unix(static_cast<double>(
                                std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()))));
  std::error_code ec;
  fs::rename(db, aside, ec);
  if (ec) {
    print_err(tag + "Default caldrex repo at " + db + " is unusable (" + state.reason +
              ") and could not be moved aside: " + ec.message());
    return;
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::rename(db + suffix, aside + suffix, ec);
  print_err(tag + "Default caldrex repo at " + db + " was unusable (" + state.reason + "); moved it to " +
            aside);
}

}  // namespace

void ensure_default_caldrex_repo() {
  const std::string tag = "[vorn_caldrex] ";
  const auto home = openrpc::utf8_env("HOME");
  if (!home || home->empty()) {
    print_err(tag + "HOME not set; skipping default caldrex repo seeding");
    return;
  }
  const std::string root = join(*home, "vorn/var/caldrex");
  const std::string repo_dir = join(root, "core");
  for (const auto& dir : {root, repo_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      print_err(tag + "Failed to create " + dir + ": " + ec.message());
      return;
    }
  }

  const std::string db = join(repo_dir, "db.caldrex");
  if (exists(db)) set_aside_if_broken(db);
  if (!exists(db)) {
    // Created with its seed check-in under a temporary name and linked into
    // place only when complete: an interrupted start leaves no db.caldrex,
    // and the next start seeds again.
    bool seed_failed = false;
    auto created = core::repo::Repository::create(db, [&](const core::repo::Repository& repo) {
      auto seeded = core::repo::CommitBuilder(repo)
                        .message(std::string(kSeedMessage))
                        .author(std::string(SERVICE_NAME))
                        .branch("trunk")
                        .file("README.md", std::string(kSeedReadme))
                        .commit();
      if (!seeded) {
        seed_failed = true;
        return core::Result<void>(std::unexpected(std::move(seeded.error())));
      }
      return core::Result<void>();
    });
    if (!created) {
      if (seed_failed) {
        print_err(tag + "Default caldrex repo created but README seed failed: " + created.error().message());
      } else {
        print_err(tag + "Failed to initialize caldrex repo at " + db + ": " + created.error().message());
      }
      return;
    }
    print_out(tag + "Seeded default caldrex repo at " + db);
  }

  const std::string webdav = join(repo_dir, "webdav");
  if (!exists(webdav)) {
    std::error_code ec;
    fs::create_directories(webdav, ec);
    if (ec) {
      print_err(tag + "Failed to create webdav dir " + webdav + ": " + ec.message());
      return;
    }
  }

  const std::string sidecar = join(repo_dir, "repo.toml");
  if (exists(sidecar)) return;
  auto metadata = core::repo::RepoMetadata::create("core");
  metadata.description = "Default core repository";
  if (auto written = core::repo::write_metadata(sidecar, metadata); !written) {
    print_err(tag + "Failed to write metadata sidecar " + sidecar + ": " + written.error().message());
    return;
  }
  print_out(tag + "Wrote default repo metadata at " + sidecar);
}

std::expected<proc_sdk::ServiceBuildResult, LauncherError> build_service_definition() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(LauncherError(LauncherErrorKind::Definition, ec.message()));
  const fs::path program_dir = program.parent_path();
  const std::string server_program = openrpc::utf8_lossy((program_dir / "vorn_caldrex_server").string());
  const std::string ui_program = openrpc::utf8_lossy((program_dir / "vorn_caldrex_ui").string());

  const std::string home = openrpc::utf8_env("HOME").value_or("");
  const std::string server_socket = proc_sdk::component_socket("rpc.sock");
  const std::string ui_socket = proc_sdk::component_socket("ui.sock");
  const std::string data_dir = home + "/vorn/var/caldrex";
  fs::create_directories(data_dir, ec);  // the server is told about it either way
  const std::string server_command = script_word(server_program) + " --path " + script_word(data_dir);

  auto health = [](const char* action, std::int64_t interval_ms, std::int64_t start_period_ms,
                   std::string socket) {
    proc_sdk::HealthCheck check;
    check.action = action;
    check.health_check_policy = proc_sdk::HealthCheckPolicy{
        .interval_ms = interval_ms, .retries = 3, .start_period_ms = start_period_ms, .timeout_ms = 5000};
    check.openrpc_socket = std::move(socket);
    return std::vector<proc_sdk::HealthCheck>{std::move(check)};
  };
  auto kill_socket = [](std::string socket) {
    proc_sdk::KillOther kill;
    kill.socket = std::vector<std::string>{std::move(socket)};
    return kill;
  };

  auto server = proc_sdk::ActionBuilder("vorn_caldrex_server", server_command)
                    .interpreter("exec")
                    .env(std::string(kLogFilterVariable), "info")
                    .is_process(true)
                    .stop_signal("SIGTERM")
                    .stop_timeout_ms(10000)
                    .retry_policy(proc_sdk::RetryPolicy{.backoff = true,
                                                        .delay_ms = 2000,
                                                        .max_attempts = 5,
                                                        .max_delay_ms = 60000,
                                                        .start_timeout_ms = 30000})
                    .kill_other(kill_socket(server_socket))
                    .health_checks(health("vorn_caldrex_server", 2000, 3000, server_socket));
  auto ui = proc_sdk::ActionBuilder("vorn_caldrex_ui", script_word(ui_program))
                .interpreter("exec")
                .env(std::string(kLogFilterVariable), "info")
                .is_process(true)
                .stop_signal("SIGTERM")
                .stop_timeout_ms(5000)
                .retry_policy(proc_sdk::RetryPolicy{.backoff = true, .delay_ms = 2000, .max_attempts = 3})
                .kill_other(kill_socket(ui_socket))
                .health_checks(health("vorn_caldrex_ui", 3000, 5000, ui_socket));
  return proc_sdk::ServiceBuilder(std::string(SERVICE_NAME))
      .context_name("core")
      .description("VornCaldrex \u2014 version control and code repository system")
      .status("start")
      .class_name("user")
      .action(std::move(server))
      .action(std::move(ui))
      .build();
}

Flow self_start() {
  ensure_default_caldrex_repo();
  auto factory = co_await proc_sdk::vorn_proc_factory();
  if (!factory) co_return fail(std::move(factory.error()));
  auto definition = build_service_definition();
  if (!definition) co_return std::unexpected(std::move(definition.error()));
  std::string name(SERVICE_NAME);
  auto started =
      co_await factory->restart_service(std::move(name), std::move(*definition), kStartTimeoutSecs);
  if (!started) co_return fail(std::move(started.error()));
  print_out(std::string(SERVICE_NAME) + " started successfully");
  co_return std::expected<void, LauncherError>();
}

Flow self_stop() {
  auto factory = co_await proc_sdk::vorn_proc_factory();
  if (!factory) co_return fail(std::move(factory.error()));
  std::string name(SERVICE_NAME);
  auto stopped = co_await factory->stop_service(std::move(name), kStopTimeoutSecs);
  if (!stopped) co_return fail(std::move(stopped.error()));
  print_out(std::string(SERVICE_NAME) + " stopped successfully");
  co_return std::expected<void, LauncherError>();
}

namespace {

struct Cli {
  bool start = false;
  bool stop = false;
};

// Options in the parser's usual layout: usage line, then one row per option.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode) const override {
    std::string text = "Usage: " + name + " [OPTIONS]\n\nOptions:\n";
    std::size_t width = 0;
    for (const CLI::Option* opt : app->get_options())
      width = std::max(width, opt->get_lnames().front().size() + 2);
    for (const CLI::Option* opt : app->get_options()) {
      const std::string shorts = opt->get_snames().empty() ? "    " : "-" + opt->get_snames().front() + ", ";
      std::string longs = "--" + opt->get_lnames().front();
      longs.resize(width, ' ');
      text += "  " + shorts + longs + "  " + opt->get_description() + "\n";
    }
    return text;
  }
};

struct Exit {
  int status;
};

std::string usage_error(const std::string& program, const std::string& what) {
  return "error: " + what + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Parses the arguments, or says how the process is to end: with the help on
// standard output (0) or a usage error on standard error (2).
std::expected<Cli, Exit> parse_command_line(std::vector<std::string> args) {
  const std::string program =
      args.empty() ? std::string(SERVICE_NAME) : fs::path(args.front()).filename().string();
  Cli cli;
  CLI::App app("", program);
  app.formatter(std::make_shared<HelpFormatter>());
  for (auto [name, flag, help] :
       {std::tuple{"--start", &cli.start, "Register all components with vorn_proc and start them"},
        std::tuple{"--stop", &cli.stop, "Stop all components via vorn_proc"}}) {
    app.add_flag(name, *flag, help)
        ->disable_flag_override()
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  app.set_help_flag("-h,--help", "Print help");

  // The flags take no value, not even "--start=" or "--start=true".
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const auto eq = args[i].find('=');
    if (!args[i].starts_with("--") || eq == std::string::npos) continue;
    const std::string flag = args[i].substr(0, eq);
    if (flag == "--start" || flag == "--stop" || flag == "--help") {
      std::fputs(usage_error(program, "unexpected value '" + args[i].substr(eq + 1) + "' for '" + flag +
                                          "' found; no more were expected")
                     .c_str(),
                 stderr);
      return std::unexpected(Exit{2});
    }
  }

  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    app.parse(std::move(reversed));
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return std::unexpected(Exit{0});
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    if (const auto rest = app.remaining(); dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
      const auto first =
          std::find_if(rest.begin(), rest.end(), [](const std::string& a) { return a != "--"; });
      what = "unexpected argument '" + (first == rest.end() ? std::string("--") : *first) + "' found";
    } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
      // The only mismatch left after the check above: a flag given twice.
      const char* twice = std::count(args.begin(), args.end(), "--start") > 1 ? "--start" : "--stop";
      what = std::string("the argument '") + twice + "' cannot be used multiple times";
    }
    std::fputs(usage_error(program, what).c_str(), stderr);
    return std::unexpected(Exit{2});
  }
  return cli;
}

int run_flow(Flow (*flow)(), std::string_view verb) {
  std::optional<LauncherError> failure;
  try {
    asio::thread_pool scheduler(std::max(1u, std::thread::hardware_concurrency()));
    auto done = asio::co_spawn(
        scheduler,
        [&]() -> asio::awaitable<int> {
          auto outcome = co_await flow();
          if (!outcome) failure = std::move(outcome.error());
          co_return 0;
        },
        asio::use_future);
    done.get();
    scheduler.join();
  } catch (const std::system_error& e) {
    failure = LauncherError(LauncherErrorKind::Internal, e.code().message());
  } catch (const std::exception& e) {
    failure = LauncherError(LauncherErrorKind::Internal, e.what());
  }
  // The scheduler is gone by here; only now is the outcome printed. The text
  // may carry a process manager's own words: escaped, it stays one line.
  if (!failure) return 0;
  print_err("Failed to " + std::string(verb) + " " + std::string(SERVICE_NAME) + ": " +
            support::escape_control(failure->text()));
  return 1;
}

// Output that could not be written (a closed pipe, a full disk) turns a
// success into a failure, said on standard error if that still works.
int finish_output(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && std::ferror(stdout) == 0) return status;
  if (!flushed && output_errno == 0) output_errno = errno;
  std::string text = std::string(SERVICE_NAME) + ": cannot write to standard output";
  if (output_errno != 0) text += ": " + std::error_code(output_errno, std::generic_category()).message();
  print_err(text);
  return status == 0 ? 1 : status;
}

}  // namespace

}  // namespace vorn::launcher

int main(int argc, char** argv) {
  using namespace vorn::launcher;
  // A reader that goes away must not stop a start half-way: the flow goes
  // on, and the lost output shows in the exit status.
  std::signal(SIGPIPE, SIG_IGN);
  auto cli = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (!cli) return finish_output(cli.error().status);
  if (cli->start) return finish_output(run_flow(&self_start, "start"));
  if (cli->stop) return finish_output(run_flow(&self_stop, "stop"));
  // Neither flag: the help, under the product's own name.
  return finish_output(parse_command_line({std::string(SERVICE_NAME), "--help"}).error().status);
}
