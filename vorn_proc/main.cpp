// vorn_proc: a small user-level process manager for running VornCaldrex on
// one machine. It answers JSON-RPC 2.0 over HTTP/1.1 on a Unix socket (the
// process manager's default socket, or --socket PATH), keeps definitions in
// memory, runs services' actions as child processes with their output in
// <socket dir>/logs, and stops them all, removing its socket, on SIGTERM or
// SIGINT.
#include <sys/prctl.h>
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
  CLI11_PARSE(app, argc, argv);
  if (socket_path.empty()) socket_path = vorn::proc_sdk::default_path().string();
  const fs::path socket = socket_path;
  const fs::path dir = socket.parent_path().empty() ? fs::path(".") : socket.parent_path();

  if (auto ready = vorn::vorn_proc::prepare_folder(dir); !ready) return fail(ready.error());
  if (vorn::openrpc_server::socket_answers(socket))
    return fail("another instance is already listening on " + socket.string());
  if (fs::is_socket(fs::symlink_status(socket)))
    std::fprintf(stderr, "vorn_proc: removing stale socket %s\n", socket.c_str());
  if (auto removed = vorn::vorn_proc::remove_socket_file(socket); !removed) return fail(removed.error());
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
  if (!server) return fail(server.error());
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
