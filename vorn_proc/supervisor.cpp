#include "supervisor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstring>
#include <sstream>

extern char** environ;

namespace vorn::vorn_proc {

namespace asio = boost::asio;
using openrpc::Json;
using openrpc_server::RpcFault;
using Millis = std::chrono::milliseconds;

struct Supervisor::Instance {
  ActionDef def;
  pid_t pid = 0;
  std::int64_t attempts = 0;  // launches in the current run
  bool ready = false;
  std::uint64_t epoch = 0;  // one per launch: callbacks of an older launch are stale
  std::chrono::steady_clock::time_point launched_at;
};

struct Supervisor::Service {
  ServiceDef def;
  std::string state = "created";
  std::int64_t restarts = 0;
  std::int64_t run_id = 0;
  std::int64_t jobs = 0;
  std::uint64_t generation = 0;  // one per start or stop: older callbacks are stale
  bool restart_after_stop = false;
  std::vector<Instance> instances;

  std::size_t alive() const {
    return static_cast<std::size_t>(
        std::count_if(instances.begin(), instances.end(), [](const Instance& i) { return i.pid != 0; }));
  }
};

namespace {

void progress(const std::string& line) {
  std::fprintf(stderr, "vorn_proc: %s\n", line.c_str());
  std::fflush(stderr);
}

std::unexpected<RpcFault> invalid(const std::string& why) {
  return std::unexpected(RpcFault::invalid_params(why));
}

// Readers of optional members; a member of the wrong type is an error.
std::expected<std::optional<std::string>, RpcFault> text(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  if (!obj[key].is_string()) return invalid(std::string("`") + key + "` must be a string");
  return obj[key].get<std::string>();
}

std::expected<std::optional<std::int64_t>, RpcFault> integer(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  const Json& v = obj[key];
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX)) {
    return invalid(std::string("`") + key + "` must be an integer");
  }
  return v.get<std::int64_t>();
}

std::expected<std::optional<bool>, RpcFault> boolean(const Json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return std::nullopt;
  if (!obj[key].is_boolean()) return invalid(std::string("`") + key + "` must be a boolean");
  return obj[key].get<bool>();
}

std::expected<const Json*, RpcFault> object(const Json& obj, const char* key, bool required) {
  if (!obj.contains(key) || obj[key].is_null()) {
    if (required) return invalid(std::string("`") + key + "` is required");
    return nullptr;
  }
  if (!obj[key].is_object()) return invalid(std::string("`") + key + "` must be an object");
  return &obj[key];
}

// Each action runs in a process group of its own: signals go to the whole
// group, so what the action started goes with it.
void signal_group(pid_t pid, int signal) {
  if (::kill(-pid, signal) != 0) ::kill(pid, signal);
}

std::optional<int> signal_number(std::string name) {
  if (name.starts_with("SIG")) name.erase(0, 3);
  static const std::map<std::string, int> kSignals = {{"TERM", SIGTERM}, {"INT", SIGINT},   {"KILL", SIGKILL},
                                                      {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                                                      {"USR2", SIGUSR2}};
  const auto it = kSignals.find(name);
  if (it == kSignals.end()) return std::nullopt;
  return it->second;
}

#define VORN_TRY(var, expr)                                        \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

std::expected<ActionDef, RpcFault> parse_action(const Json& spec) {
  ActionDef a;
  VORN_TRY(name, text(spec, "name"));
  VORN_TRY(script, text(spec, "script"));
  if (!name || name->empty()) return invalid("`spec.name` is required");
  if (!script) return invalid("`spec.script` is required");
  a.name = *name;
  std::istringstream words(*script);
  for (std::string w; words >> w;) a.argv.push_back(w);
  if (a.argv.empty()) return invalid("`spec.script` names no program");

  VORN_TRY(interpreter, text(spec, "interpreter"));
  if (interpreter && *interpreter != "exec") {
    return invalid("interpreter `" + *interpreter + "` is not supported (only `exec`)");
  }

  VORN_TRY(env, object(spec, "env", false));
  if (env != nullptr) {
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) return invalid("`env` values must be strings");
      a.env[k] = v.get<std::string>();
    }
  }
  VORN_TRY(stop_signal, text(spec, "stop_signal"));
  if (stop_signal) {
    const auto n = signal_number(*stop_signal);
    if (!n) return invalid("unknown `stop_signal` " + *stop_signal);
    a.stop_signal = *n;
  }
  VORN_TRY(stop_timeout, integer(spec, "stop_timeout_ms"));
  if (stop_timeout) a.stop_timeout = Millis(std::max<std::int64_t>(0, *stop_timeout));

  VORN_TRY(retry, object(spec, "retry_policy", false));
  if (retry != nullptr) {
    VORN_TRY(attempts, integer(*retry, "max_attempts"));
    VORN_TRY(delay, integer(*retry, "delay_ms"));
    VORN_TRY(max_delay, integer(*retry, "max_delay_ms"));
    VORN_TRY(backoff, boolean(*retry, "backoff"));
    VORN_TRY(stability, integer(*retry, "stability_period_ms"));
    if (attempts) a.max_attempts = std::max<std::int64_t>(1, *attempts);
    if (delay) a.delay = Millis(std::max<std::int64_t>(0, *delay));
    if (max_delay) a.max_delay = Millis(std::max<std::int64_t>(0, *max_delay));
    if (backoff) a.backoff = *backoff;
    if (stability) a.stability = Millis(std::max<std::int64_t>(0, *stability));
  }

  if (spec.contains("health_checks") && !spec["health_checks"].is_null()) {
    if (!spec["health_checks"].is_array()) return invalid("`health_checks` must be a list");
    for (const auto& check : spec["health_checks"]) {
      if (!check.is_object()) return invalid("`health_checks` entries must be objects");
      VORN_TRY(socket, text(check, "openrpc_socket"));
      if (!socket) continue;  // other probe kinds are not supported here
      a.health_socket = *socket;
      VORN_TRY(policy, object(check, "health_check_policy", false));
      if (policy != nullptr) {
        VORN_TRY(interval, integer(*policy, "interval_ms"));
        VORN_TRY(retries, integer(*policy, "retries"));
        VORN_TRY(start_period, integer(*policy, "start_period_ms"));
        VORN_TRY(timeout, integer(*policy, "timeout_ms"));
        if (interval) a.health_interval = Millis(std::max<std::int64_t>(10, *interval));
        if (retries) a.health_retries = std::max<std::int64_t>(0, *retries);
        if (start_period) a.health_start_period = Millis(std::max<std::int64_t>(0, *start_period));
        if (timeout) a.health_timeout = Millis(std::max<std::int64_t>(10, *timeout));
      }
      break;
    }
  }

  VORN_TRY(kill, object(spec, "kill_other", false));
  if (kill != nullptr && kill->contains("socket") && !(*kill)["socket"].is_null()) {
    if (!(*kill)["socket"].is_array()) return invalid("`kill_other.socket` must be a list");
    for (const auto& s : (*kill)["socket"]) {
      if (!s.is_string()) return invalid("`kill_other.socket` entries must be strings");
      a.kill_sockets.push_back(s.get<std::string>());
    }
  }
  return a;
}

// The named service's name from params {"name": ...}.
std::expected<std::string, RpcFault> service_name(const Json& params) {
  if (!params.is_object()) return invalid("params must be an object");
  VORN_TRY(name, text(params, "name"));
  if (!name) return invalid("`name` is required");
  return *name;
}

}  // namespace

Supervisor::Supervisor(asio::io_context& io, std::filesystem::path log_dir)
    : io_(io), log_dir_(std::move(log_dir)) {}
Supervisor::~Supervisor() = default;

std::expected<Json, RpcFault> Supervisor::handle(const std::string& method, const Json& params) {
  if (method == "action.set") {
    if (!params.is_object()) return invalid("params must be an object");
    VORN_TRY(spec, object(params, "spec", true));
    VORN_TRY(action, parse_action(*spec));
    actions_[action.name] = std::move(action);
    return Json{{"ok", true}};
  }
  if (method == "service.set") {
    if (!params.is_object()) return invalid("params must be an object");
    VORN_TRY(config, object(params, "config", true));
    VORN_TRY(context, text(*config, "context_name"));
    VORN_TRY(service, object(*config, "service", true));
    VORN_TRY(name, text(*service, "name"));
    if (!name || name->empty()) return invalid("`service.name` is required");
    ServiceDef def{*name, context.value_or(""), {}};
    if (service->contains("actions") && !(*service)["actions"].is_null()) {
      if (!(*service)["actions"].is_array()) return invalid("`actions` must be a list");
      for (const auto& a : (*service)["actions"]) {
        if (!a.is_string()) return invalid("`actions` entries must be strings");
        if (!actions_.contains(a.get<std::string>()))
          return invalid("unknown action " + a.get<std::string>());
        def.actions.push_back(a.get<std::string>());
      }
    }
    auto& slot = services_[def.name];
    if (!slot) slot = std::make_unique<Service>();
    slot->def = std::move(def);
    return Json{{"ok", true}};
  }
  if (method == "service.restart") {
    VORN_TRY(name, service_name(params));
    return restart(name);
  }
  if (method == "service.stop") {
    VORN_TRY(name, service_name(params));
    return stop(name);
  }
  if (method == "service.status") {
    VORN_TRY(name, service_name(params));
    const auto it = services_.find(name);
    if (it == services_.end()) return invalid("unknown service " + name);
    return status(*it->second);
  }
  return std::unexpected(RpcFault::method_not_found(method));
}

Json Supervisor::status(const Service& s) const {
  Json out = {
      {"current_run_id", s.run_id}, {"name", s.def.name}, {"restarts", s.restarts}, {"state", s.state}};
  if (s.state == "running" && !s.instances.empty() && s.instances.front().pid != 0) {
    out["pid"] = s.instances.front().pid;
  }
  return out;
}

std::expected<Json, RpcFault> Supervisor::restart(const std::string& name) {
  const auto it = services_.find(name);
  if (it == services_.end()) return invalid("unknown service " + name);
  Service& s = *it->second;
  ++s.jobs;
  if (s.alive() > 0) {
    begin_stop(s, /*restart_after=*/true);
  } else {
    start(s);
  }
  return Json{{"job_id", s.jobs}, {"ok", true}};
}

std::expected<Json, RpcFault> Supervisor::stop(const std::string& name) {
  const auto it = services_.find(name);
  if (it == services_.end()) return invalid("unknown service " + name);
  Service& s = *it->second;
  const auto cancelled = static_cast<std::int64_t>(s.alive());
  if (cancelled > 0) {
    begin_stop(s, /*restart_after=*/false);
  } else if (s.state != "created") {
    ++s.generation;  // pending relaunches are off
    set_state(s, "exited");
  }
  return Json{{"cancelled", cancelled}, {"ok", true}};
}

void Supervisor::set_state(Service& s, const std::string& state) {
  if (s.state == state) return;
  s.state = state;
  std::string line = "service " + s.def.name + ": " + state;
  if (state == "running") line += " (pid " + std::to_string(s.instances.front().pid) + ")";
  progress(line);
}

void Supervisor::after(Millis delay, std::function<void()> fn) {
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

void Supervisor::start(Service& s) {
  ++s.generation;
  ++s.run_id;
  s.restart_after_stop = false;
  s.instances.clear();
  for (const auto& name : s.def.actions) {
    const auto it = actions_.find(name);
    if (it == actions_.end()) continue;
    s.instances.push_back(Instance{it->second});
  }
  set_state(s, "starting");
  if (s.instances.empty()) {
    set_state(s, "running");
    return;
  }
  for (auto& inst : s.instances) launch(s, inst);
}

void Supervisor::launch(Service& s, Instance& inst) {
  ++inst.epoch;
  ++inst.attempts;
  inst.ready = false;
  // A socket file nobody answers on would only be in the new process's way.
  for (const auto& path : inst.def.kill_sockets) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !openrpc_server::socket_answers(path))
      std::filesystem::remove(path, ec);
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!inst.def.env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [k, v] : inst.def.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = inst.def.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::string log = (log_dir_ / (inst.def.name + ".log")).string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    progress("service " + s.def.name + ": cannot run " + inst.def.argv.front() + ": " + std::strerror(rc));
    // Handled like a process that exited at once.
    const auto gen = s.generation;
    const auto epoch = inst.epoch;
    Service* sp = &s;
    Instance* ip = &inst;
    after(Millis(0), [this, sp, ip, gen, epoch] {
      if (sp->generation == gen && ip->epoch == epoch) {
        ip->pid = -1;
        child_exited(-1, 127 << 8);
      }
    });
    return;
  }
  inst.pid = pid;
  inst.launched_at = std::chrono::steady_clock::now();
  watch_readiness(s, inst);
}

void Supervisor::watch_readiness(Service& s, Instance& inst) {
  const auto gen = s.generation;
  const auto epoch = inst.epoch;
  Service* sp = &s;
  Instance* ip = &inst;
  if (inst.def.health_socket) {
    // A first look soon after the start: a quick program is up long before
    // the first interval has passed.
    after(Millis(50), [this, sp, ip, gen, epoch] {
      if (sp->generation == gen && ip->epoch == epoch && ip->pid > 0) probe(*sp, *ip, 0);
    });
    return;
  }
  after(inst.def.stability, [this, sp, ip, gen, epoch] {
    if (sp->generation == gen && ip->epoch == epoch && ip->pid > 0) mark_ready(*sp, *ip);
  });
}

void Supervisor::probe(Service& s, Instance& inst, std::int64_t failures) {
  const auto gen = s.generation;
  const auto epoch = inst.epoch;
  Service* sp = &s;
  Instance* ip = &inst;
  openrpc::UnixSocketOptions options;
  options.timeout = inst.def.health_timeout;
  const std::string request = R"({"jsonrpc":"2.0","method":"health","params":{},"id":1})";
  asio::co_spawn(
      io_, openrpc::http_post_unix(*inst.def.health_socket, "/rpc", request, options),
      [this, sp, ip, gen, epoch, failures](std::exception_ptr,
                                           std::expected<std::string, openrpc::OpenRpcError> r) {
        if (sp->generation != gen || ip->epoch != epoch || ip->pid <= 0) return;
        // Any JSON-RPC answer, an error member included, shows the action is up.
        if (r && openrpc::parse_response_envelope(*r)) {
          mark_ready(*sp, *ip);
          return;
        }
        // Failures count once the start period is over; past the retries the
        // action is taken for dead and its exit handled as any other.
        const bool counts = std::chrono::steady_clock::now() - ip->launched_at >= ip->def.health_start_period;
        const std::int64_t counted = failures + (counts ? 1 : 0);
        if (counted > ip->def.health_retries) {
          progress("service " + sp->def.name + ": " + ip->def.name + " does not answer on " +
                   *ip->def.health_socket);
          signal_group(ip->pid, SIGKILL);
          return;
        }
        // Until the first answer, look again soon; the interval paces the counted failures.
        const auto wait = counts ? ip->def.health_interval : std::min(ip->def.health_interval, Millis(200));
        after(wait, [this, sp, ip, gen, epoch, counted] {
          if (sp->generation == gen && ip->epoch == epoch && ip->pid > 0) probe(*sp, *ip, counted);
        });
      });
}

void Supervisor::mark_ready(Service& s, Instance& inst) {
  inst.ready = true;
  if (s.state != "starting") return;
  for (const auto& i : s.instances) {
    if (!i.ready) return;
  }
  set_state(s, "running");
}

void Supervisor::begin_stop(Service& s, bool restart_after) {
  ++s.generation;
  s.restart_after_stop = restart_after;
  set_state(s, "stopping");
  const auto gen = s.generation;
  Service* sp = &s;
  for (auto& inst : s.instances) {
    if (inst.pid <= 0) continue;
    signal_group(inst.pid, inst.def.stop_signal);
    const pid_t pid = inst.pid;
    Instance* ip = &inst;
    after(inst.def.stop_timeout, [sp, ip, gen, pid] {
      if (sp->generation == gen && ip->pid == pid) {
        progress("service " + sp->def.name + ": " + ip->def.name + " ignored its stop signal; killing it");
        signal_group(pid, SIGKILL);
      }
    });
  }
}

void Supervisor::child_exited(pid_t pid, int status) {
  for (auto& [name, sp] : services_) {
    Service& s = *sp;
    for (auto& inst : s.instances) {
      if (inst.pid != pid) continue;
      inst.pid = 0;
      inst.ready = false;
      if (s.state == "stopping") {
        if (s.alive() > 0) return;
        if (s.restart_after_stop) {
          start(s);
        } else {
          set_state(s, "exited");
        }
        if (all_stopped_) stop_all(std::move(all_stopped_));
        return;
      }
      if (s.state != "starting" && s.state != "running") return;
      const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "status " + std::to_string(WEXITSTATUS(status));
      progress("service " + s.def.name + ": " + inst.def.name + " exited with " + how);
      if (inst.attempts < inst.def.max_attempts) {
        ++s.restarts;
        // With backoff each retry waits half as long again as the one before,
        // up to max_delay: a program that cannot start fails in seconds, not
        // minutes.
        auto delay = inst.def.delay;
        if (inst.def.backoff) {
          for (std::int64_t i = 1; i < inst.attempts && delay < inst.def.max_delay; ++i)
            delay = delay * 3 / 2;
          delay = std::min(delay, inst.def.max_delay);
        }
        if (s.state == "running") set_state(s, "starting");
        const auto gen = s.generation;
        Service* svc = &s;
        Instance* ip = &inst;
        after(delay, [this, svc, ip, gen] {
          if (svc->generation == gen) launch(*svc, *ip);
        });
        return;
      }
      // Out of attempts: the service has failed; the others are stopped.
      ++s.generation;
      set_state(s, "failed");
      for (auto& other : s.instances) {
        if (other.pid > 0) signal_group(other.pid, other.def.stop_signal);
      }
      return;
    }
  }
}

void Supervisor::stop_all(std::function<void()> done) {
  bool waiting = false;
  for (auto& [name, sp] : services_) {
    if (sp->alive() == 0) continue;
    waiting = true;
    if (sp->state != "stopping" || sp->restart_after_stop) begin_stop(*sp, false);
  }
  if (!waiting) {
    done();
    return;
  }
  all_stopped_ = std::move(done);
}

}  // namespace vorn::vorn_proc
