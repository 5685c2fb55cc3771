#include "main.hpp"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"
#include "vorn/core/repo/metadata.hpp"
#include "vorn/openrpc/transport.hpp"
#include "vorn/proc_sdk/factory.hpp"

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
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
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

std::unexpected<LauncherError> fail(std::string text) {
  return std::unexpected(LauncherError(std::move(text)));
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
  if (!exists(db)) {
    auto repo = core::repo::Repository::init(db);
    if (!repo) {
      print_err(tag + "Failed to initialize caldrex repo at " + db + ": " + repo.error().message());
      return;
    }
    auto seeded = core::repo::CommitBuilder(*repo)
                      .message(std::string(kSeedMessage))
                      .author(std::string(SERVICE_NAME))
                      .branch("trunk")
                      .file("README.md", std::string(kSeedReadme))
                      .commit();
    if (!seeded) {
      print_err(tag + "Default caldrex repo created but README seed failed: " + seeded.error().message());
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
  if (ec) return fail(ec.message());
  const fs::path program_dir = program.parent_path();
  const std::string server_program = openrpc::utf8_lossy((program_dir / "vorn_caldrex_server").string());
  const std::string ui_program = openrpc::utf8_lossy((program_dir / "vorn_caldrex_ui").string());

  const std::string home = openrpc::utf8_env("HOME").value_or("");
  const std::string socket_root = openrpc::utf8_env("VORN_SOCKET_DIR").value_or(home + "/vorn/var/sockets");
  const std::string socket_dir = socket_root + "/vorn_caldrex";
  const std::string server_socket = socket_dir + "/rpc.sock";
  const std::string ui_socket = socket_dir + "/ui.sock";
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
  if (!factory) co_return fail(factory.error().message());
  auto definition = build_service_definition();
  if (!definition) co_return std::unexpected(std::move(definition.error()));
  std::string name(SERVICE_NAME);
  auto started =
      co_await factory->restart_service(std::move(name), std::move(*definition), kStartTimeoutSecs);
  if (!started) co_return fail(started.error().message());
  print_out(std::string(SERVICE_NAME) + " started successfully");
  co_return std::expected<void, LauncherError>();
}

Flow self_stop() {
  auto factory = co_await proc_sdk::vorn_proc_factory();
  if (!factory) co_return fail(factory.error().message());
  std::string name(SERVICE_NAME);
  auto stopped = co_await factory->stop_service(std::move(name), kStopTimeoutSecs);
  if (!stopped) co_return fail(stopped.error().message());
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
    failure = LauncherError(e.code().message());
  } catch (const std::exception& e) {
    failure = LauncherError(e.what());
  }
  // The scheduler is gone by here; only now is the outcome printed.
  if (!failure) return 0;
  print_err("Failed to " + std::string(verb) + " " + std::string(SERVICE_NAME) + ": " + failure->text());
  return 1;
}

}  // namespace

}  // namespace vorn::launcher

int main(int argc, char** argv) {
  using namespace vorn::launcher;
  auto cli = parse_command_line(std::vector<std::string>(argv, argv + argc));
  if (!cli) return cli.error().status;
  if (cli->start) return run_flow(&self_start, "start");
  if (cli->stop) return run_flow(&self_stop, "stop");
  // Neither flag: the help, under the product's own name.
  return parse_command_line({std::string(SERVICE_NAME), "--help"}).error().status;
}
