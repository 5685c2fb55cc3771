// What the two component stand-ins share: where their sockets are, their log
// filter, and serving JSON-RPC until SIGTERM or SIGINT, when they remove
// their socket and exit.
#pragma once

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>

#include "vorn/openrpc/transport.hpp"
#include "vorn/openrpc_server/server.hpp"

namespace vorn::components {

enum class Level { Error, Warn, Info, Debug };

// VORN_CALDREX_LOG: "error", "warn", "info" (the default) or "debug".
inline Level log_level() {
  const char* v = std::getenv("VORN_CALDREX_LOG");
  const std::string level = v == nullptr ? "info" : v;
  if (level == "error") return Level::Error;
  if (level == "warn") return Level::Warn;
  if (level == "debug" || level == "trace") return Level::Debug;
  return Level::Info;
}

inline void log(Level level, const std::string& component, const std::string& line) {
  static const Level threshold = log_level();
  if (level > threshold) return;
  static const char* kNames[] = {"error", "warn", "info", "debug"};
  std::fprintf(stderr, "%s %s: %s\n", kNames[static_cast<int>(level)], component.c_str(), line.c_str());
  std::fflush(stderr);
}

// {VORN_SOCKET_DIR, or $HOME/vorn/var/sockets}/vorn_caldrex/{file}: where the
// service definition tells the process manager to look.
inline std::filesystem::path socket_path(const std::string& file) {
  const std::string root = openrpc::utf8_env("VORN_SOCKET_DIR")
                               .value_or(openrpc::utf8_env("HOME").value_or("") + "/vorn/var/sockets");
  return root + "/vorn_caldrex/" + file;
}

// Serves `handler` on `socket` until SIGTERM or SIGINT; 0 on a clean stop.
// `before_exit` runs once the server has stopped, while its io_context still
// exists: where a handler executor is joined, so no handler outlives it.
template <typename Handler>
int serve_until_stopped(const std::string& component, const std::filesystem::path& socket, Handler handler,
                        const openrpc_server::ServeOptions& options = {},
                        const std::function<void()>& before_exit = {}) {
  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);
  ::chmod(socket.parent_path().c_str(), 0700);
  if (std::filesystem::exists(socket, ec) && !openrpc_server::socket_answers(socket))
    std::filesystem::remove(socket, ec);
  boost::asio::io_context io(1);
  openrpc_server::RawRpcHandler raw;
  using Answer = std::invoke_result_t<Handler&, const std::string&, const openrpc::Json&>;
  if constexpr (std::is_same_v<Answer, std::expected<std::string, openrpc_server::RpcFault>>) {
    raw = std::move(handler);
  } else {
    raw = openrpc_server::raw_handler(std::move(handler));
  }
  auto server = openrpc_server::UnixRpcServer::listen(io, socket, std::move(raw), options, 0600);
  if (!server) {
    log(Level::Error, component, server.error());
    return 1;
  }
  log(Level::Info, component, "listening on " + socket.string());
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& e, int) {
    if (e) return;
    log(Level::Info, component, "stopping");
    (*server)->close();
    io.stop();
  });
  io.run();
  if (before_exit) before_exit();
  return 0;
}

}  // namespace vorn::components
