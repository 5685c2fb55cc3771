// The supervisor of the local process manager: a state machine that keeps
// action and service definitions, runs each service's actions through a
// Launcher, watches their readiness, retries them, and stops them, moving
// each service through the states of ServiceState. It knows nothing of the
// wire: the protocol layer turns requests into calls here. Time and
// processes come only through the Launcher and Clock seams, so tests drive
// it with fakes. Not thread-safe: every call, and every callback handed to
// the seams, runs on one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::vorn_proc {

using Millis = std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

enum class ServiceState : std::uint8_t { Created, Starting, Running, Stopping, Exited, Failed };

// The state's text on the wire ("created", "starting", ...).
std::string_view state_name(ServiceState state);

// The longest duration any setting may have; longer ones are cut to it.
inline constexpr Millis kMaxDuration{24LL * 60 * 60 * 1000};

struct ActionDef {
  std::string name;               // a plain name: it names the action's log file
  std::vector<std::string> argv;  // the script split into words
  std::vector<std::pair<std::string, std::string>> env;
  int stop_signal = 15;  // SIGTERM
  Millis stop_timeout{10000};
  std::int64_t max_attempts = 1;
  Millis delay{1000};
  Millis max_delay{60000};
  bool backoff = false;
  // With no health check, an action counts as up once it has lived this long.
  Millis stability{1000};
  std::optional<std::string> health_socket;
  Millis health_interval{1000};
  Millis health_timeout{1000};
  Millis health_start_period{0};
  std::int64_t health_retries = 3;
  std::vector<std::string> kill_sockets;
};

struct ServiceDef {
  std::string name;
  std::string context;
  std::vector<std::string> actions;
};

// How the supervisor starts and ends processes and looks at their health.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the action's program with its output in the action's log; the
  // leader's process id, or the errno of why it could not start.
  virtual std::expected<pid_t, int> launch(const ActionDef& action) = 0;
  // Sends `signal` to every process of the tree `leader` started.
  virtual void signal_tree(pid_t leader, int signal) = 0;
  // Whether any process of that tree is still there (the leader included).
  virtual bool tree_alive(pid_t leader) = 0;
  // The tree is gone and its leader reaped: what tracked it may go.
  virtual void forget(pid_t leader) = 0;
  // One health request to the socket; `done(true)` when anything answered.
  virtual void probe(const std::string& socket, Millis timeout, std::function<void(bool)> done) = 0;
  // Makes room for a new listener at `path`: removes a socket file nobody
  // answers on; the reason when something else is there.
  virtual std::optional<std::string> clear_stale_socket(const std::string& path) = 0;
  // One line of progress for the operator.
  virtual void report(const std::string& line) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Runs `fn` once `delay` has passed, on the supervisor's thread.
  virtual void after(Millis delay, std::function<void()> fn) = 0;
};

struct ServiceStatus {
  std::string name;
  ServiceState state = ServiceState::Created;
  std::int64_t restarts = 0;
  std::int64_t run_id = 0;
  std::optional<pid_t> pid;  // the first action's, while running
};

class Supervisor {
 public:
  Supervisor(Launcher& launcher, Clock& clock);
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Stores (or replaces) a definition. A service may only name stored actions;
  // the name of the first unknown one otherwise.
  void set_action(ActionDef action);
  [[nodiscard]] std::expected<void, std::string> set_service(ServiceDef service);

  // Each returns nullopt for an unknown service. restart gives its job number,
  // stop how many processes it is ending.
  std::optional<std::int64_t> restart(const std::string& name);
  std::optional<std::int64_t> stop(const std::string& name);
  std::optional<ServiceStatus> status(const std::string& name) const;

  // Runs `done` once the service is settled (neither starting nor stopping
  // with processes to end), or once `limit` has passed, whichever is first.
  void when_settled(const std::string& name, Millis limit, std::function<void()> done);

  // The longest stop timeout among the service's actions.
  Millis stop_timeout(const std::string& name) const;

  // A child has ended (as waitpid reported it); other pids are ignored.
  void child_exited(pid_t pid, int status);
  // Stops every service; `done` runs once nothing of ours is running.
  void stop_all(std::function<void()> done);

 private:
  struct Instance;
  struct Service;

  void start(Service& service);
  void launch(Service& service, std::size_t index);
  void watch_readiness(Service& service, std::size_t index);
  void probe(Service& service, std::size_t index, std::int64_t failures, Millis wait);
  void mark_ready(Service& service, std::size_t index);
  void begin_stop(Service& service, bool restart_after);
  // Sends the action's stop signal to the tree, and SIGKILL once its stop
  // timeout has passed if the tree is still there.
  void end_tree(Service& service, pid_t leader, const ActionDef& action);
  void sweep(Service& service, Millis wait);
  void instance_ended(Service& service, std::size_t index, int status);
  void maybe_finish_stop(Service& service);
  void set_state(Service& service, ServiceState state);
  void notify(Service& service);
  void check_all_stopped();
  // Runs `fn` after `delay` unless the service has moved on (another start
  // or stop) or the supervisor is gone.
  void later(Service& service, Millis delay, std::function<void(Service&)> fn);

  Launcher& launcher_;
  Clock& clock_;
  std::map<std::string, ActionDef> actions_;
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::function<void()> all_stopped_;
  std::uint64_t next_waiter_ = 0;
  // Callbacks handed to the clock hold this, so they do nothing after the end.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The wait before retry number `attempt` (1 for the first retry): `delay`,
// and with backoff half as long again each time, never beyond `max_delay`.
Millis retry_delay(const ActionDef& action, std::int64_t attempt);

}  // namespace vorn::vorn_proc
