// vorn_proc: a small user-level process manager for running VornCaldrex on
// one machine. It answers JSON-RPC 2.0 over HTTP/1.1 on a Unix socket (the
// process manager's default socket, or --socket PATH), keeps definitions in
// memory, runs services' actions as child processes with their output in
// <socket dir>/logs, and stops them all, removing its socket, on SIGTERM or
// SIGINT.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <filesystem>

#include "host.hpp"
#include "protocol.hpp"
#include "supervisor.hpp"
#include "vorn/openrpc_server/server.hpp"
#include "vorn/proc_sdk/socket.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void reap_children(asio::signal_set& sigchld, vorn::vorn_proc::Supervisor& supervisor) {
  sigchld.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) supervisor.child_exited(pid, status);
    reap_children(sigchld, supervisor);
  });
}

int fail(const std::string& why) {
  std::fprintf(stderr, "vorn_proc: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("vorn_proc: a small process manager for the VornCaldrex components", "vorn_proc");
  std::string socket_path;
  app.add_option("--socket", socket_path,
                 "Unix socket to listen on (default: the process manager's default socket)");
  bool print_socket = false;
  app.add_flag("--print-socket", print_socket, "Print the socket it would listen on, and exit");
  CLI11_PARSE(app, argc, argv);
  if (socket_path.empty()) socket_path = vorn::proc_sdk::default_path().string();
  if (print_socket) {
    std::printf("%s\n", socket_path.c_str());
    return 0;
  }
  const fs::path socket = socket_path;
  const fs::path dir = socket.parent_path().empty() ? fs::path(".") : socket.parent_path();

  if (auto ready = vorn::vorn_proc::prepare_folder(dir); !ready) return fail(ready.error());
  // Only a socket file is ever replaced there (by listen, under its lock);
  // anything else at the path is reported and left alone.
  if (struct stat st{}; ::lstat(socket.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
    return fail("not removing " + socket.string() + ": it is not a socket");
  const fs::path logs = dir / "logs";
  if (auto ready = vorn::vorn_proc::prepare_folder(logs); !ready) return fail(ready.error());

  // Orphans of what we start come to us rather than to init, so they are
  // reaped here and found by the process tree walk.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  asio::io_context io(1);
  vorn::vorn_proc::AsioClock clock(io);
  vorn::vorn_proc::ProcessLauncher launcher(io, logs);
  vorn::vorn_proc::Supervisor supervisor(launcher, clock);
  vorn::vorn_proc::Protocol protocol(io, supervisor);
  asio::signal_set sigchld(io, SIGCHLD);
  reap_children(sigchld, supervisor);

  auto server = vorn::openrpc_server::UnixRpcServer::listen(
      io, socket, vorn::openrpc_server::AsyncRpcHandler([&](std::string method, vorn::openrpc::Json params) {
        return protocol.handle(std::move(method), std::move(params));
      }),
      0600);
  if (!server) {
    if (server.error().kind == vorn::openrpc_server::ListenErrorKind::AddressInUse)
      return fail("another instance is already listening on " + socket.string());
    return fail(server.error().message);
  }
  if ((*server)->replaced_stale_socket())
    std::fprintf(stderr, "vorn_proc: removing stale socket %s\n", socket.c_str());
  std::fprintf(stderr, "vorn_proc: listening on %s (process trees tracked by %s)\n", socket.c_str(),
               launcher.tracking().c_str());

  asio::signal_set stop_signals(io, SIGTERM, SIGINT);
  stop_signals.async_wait([&](const boost::system::error_code& e, int signal) {
    if (e) return;
    std::fprintf(stderr, "vorn_proc: %s received; stopping services\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
    (*server)->close();
    supervisor.stop_all([&] {
      std::fprintf(stderr, "vorn_proc: stopped\n");
      io.stop();
    });
  });
  io.run();
  return 0;
}
