// The supervisor of the local process manager: keeps action and service
// definitions in memory, runs each service's actions as child processes and
// moves the service through its states ("created", "starting", "running",
// "stopping", "exited", "failed"). Everything runs on one single-threaded
// io_context; methods must be called from it.
#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/openrpc_server/server.hpp"

namespace vorn::vorn_proc {

struct ActionDef {
  std::string name;
  std::vector<std::string> argv;  // the script split on whitespace
  std::map<std::string, std::string> env;
  int stop_signal = 15;  // SIGTERM
  std::chrono::milliseconds stop_timeout{10000};
  std::int64_t max_attempts = 1;
  std::chrono::milliseconds delay{1000};
  std::chrono::milliseconds max_delay{60000};
  bool backoff = false;
  // With no health check, an action counts as up once it has lived this long.
  std::chrono::milliseconds stability{1000};
  std::optional<std::string> health_socket;
  std::chrono::milliseconds health_interval{1000};
  std::chrono::milliseconds health_timeout{1000};
  std::chrono::milliseconds health_start_period{0};
  std::int64_t health_retries = 3;
  std::vector<std::string> kill_sockets;
};

struct ServiceDef {
  std::string name;
  std::string context;
  std::vector<std::string> actions;
};

class Supervisor {
 public:
  Supervisor(boost::asio::io_context& io, std::filesystem::path log_dir);
  ~Supervisor();

  // The JSON-RPC methods: "action.set", "service.set", "service.restart",
  // "service.status", "service.stop".
  std::expected<openrpc::Json, openrpc_server::RpcFault> handle(const std::string& method,
                                                                const openrpc::Json& params);

  // A child has exited (from the SIGCHLD handler).
  void child_exited(pid_t pid, int status);
  // Stops every service; `done` runs once nothing of ours is running.
  void stop_all(std::function<void()> done);

 private:
  struct Instance;
  struct Service;

  std::expected<openrpc::Json, openrpc_server::RpcFault> restart(const std::string& name);
  std::expected<openrpc::Json, openrpc_server::RpcFault> stop(const std::string& name);
  openrpc::Json status(const Service& service) const;

  void start(Service& service);
  void launch(Service& service, Instance& instance);
  void watch_readiness(Service& service, Instance& instance);
  void probe(Service& service, Instance& instance, std::int64_t failures);
  void mark_ready(Service& service, Instance& instance);
  void begin_stop(Service& service, bool restart_after);
  void set_state(Service& service, const std::string& state);
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

  boost::asio::io_context& io_;
  std::filesystem::path log_dir_;
  std::map<std::string, ActionDef> actions_;
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::function<void()> all_stopped_;
};

}  // namespace vorn::vorn_proc
