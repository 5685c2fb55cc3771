/*
 * Keeps services made of actions running. Each service holds one Instance per action; an instance
 * is launched through the Launcher, becomes ready through socket probes or a stability period, and
 * is relaunched after `retry_delay` until its attempts run out. Stopping signals each process tree
 * and sends SIGKILL after the stop timeout; trees that outlive their leader are held in
 * `lingering` and swept until they are empty. Timed work goes through `Clock::after`, and each
 * callback checks the weak `alive_` pointer, the service generation or the instance epoch, so
 * callbacks from an older start, stop or launch do nothing. Each state change is reported and
 * wakes the `when_settled` waiters once the state is neither Starting nor Stopping.
 */
#include "supervisor.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>

namespace vorn::vorn_proc {

std::string_view state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Created: return "created";
    case ServiceState::Starting: return "starting";
    case ServiceState::Running: return "running";
    case ServiceState::Stopping: return "stopping";
    case ServiceState::Exited: return "exited";
    case ServiceState::Failed: return "failed";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

// With backoff, delay 1000 and max_delay 10000, attempt 1 waits 1000 ms, attempt 2 waits 1500,
// attempt 3 waits 2250 and attempt 4 waits 3375. A delay of 0 stays 0 for every attempt.
Millis retry_delay(const ActionDef& action, std::int64_t attempt) {
  Millis delay = std::min(action.delay, kMaxDuration);
  if (!action.backoff) return delay;
  // Each retry waits half as long again as the one before, up to max_delay:
  // a program that cannot start fails in seconds, not minutes. Both bounds
  // are at most a day, so the product never overflows.
  const Millis cap = std::min(action.max_delay, kMaxDuration);
  // The loop stops once the cap is reached, so large attempt counts cost no more steps.
  for (std::int64_t i = 1; i < attempt && delay < cap; ++i) delay = delay * 3 / 2;
  return std::min(delay, cap);
}

namespace {

// Readiness probes start dense, as a quick program answers within a few
// milliseconds, and thin out towards this.
constexpr Millis kFirstProbe{1};
constexpr Millis kProbeCeiling{100};
// Trees whose leader is gone are looked at as often, until they are empty.
constexpr Millis kFirstSweep{2};
constexpr Millis kSweepCeiling{100};

// The extra millisecond makes small waits grow: from 1 ms the waits run 2, 3, 4, 5, 6, 7, 8, 10,
// then about a quarter more each time up to `ceiling`.
Millis grow(Millis wait, Millis ceiling) {
  return std::min(std::max(wait + Millis(1), wait * 5 / 4), ceiling);
}

}  // namespace

struct Supervisor::Instance {
  ActionDef def;
  pid_t pid = 0;              // the running leader, or 0
  std::int64_t attempts = 0;  // launches in the current run
  // Set by mark_ready and cleared by each launch and each exit.
  bool ready = false;
  std::uint64_t epoch = 0;  // one per launch: callbacks of an older launch are stale
  // Compared against the health start period to decide whether a probe failure counts.
  TimePoint launched_at;
};

struct Supervisor::Service {
  ServiceDef def;
  ServiceState state = ServiceState::Created;
  // Relaunches after unexpected exits; start does not reset it, so it accumulates across runs.
  std::int64_t restarts = 0;
  // Incremented by each start.
  std::int64_t run_id = 0;
  // Incremented by each restart request and returned as its job id.
  std::int64_t jobs = 0;
  std::uint64_t generation = 0;  // one per start or stop: older callbacks are stale
  // Makes a finished stop begin a fresh start instead of ending in Exited.
  bool restart_after_stop = false;
  // Keeps a single sweep timer pending per service.
  bool sweeping = false;
  std::vector<Instance> instances;
  // Leaders that have ended while processes they started live on.
  std::map<pid_t, std::string> lingering;  // leader -> its action's name
  // Keyed by id so that a waiter's own timeout can remove just its entry.
  std::map<std::uint64_t, std::function<void()>> waiters;

  // Zero means nothing of the service is left to end.
  std::size_t alive() const {
    return lingering.size() +
           static_cast<std::size_t>(std::count_if(instances.begin(), instances.end(),
                                                  [](const Instance& i) { return i.pid > 0; }));
  }
  // Lets a pending kill check that the tree still belongs to this service.
  bool tracks(pid_t leader) const {
    return lingering.contains(leader) ||
           std::ranges::any_of(instances, [leader](const Instance& i) { return i.pid == leader; });
  }
  bool settled() const { return state != ServiceState::Starting && state != ServiceState::Stopping; }
};

Supervisor::Supervisor(Launcher& launcher, Clock& clock) : launcher_(launcher), clock_(clock) {}
// Callbacks hold weak pointers to `alive_`; once this object's members are destroyed they expire,
// and pending timers then return without touching the services.
Supervisor::~Supervisor() { *alive_ = false; }

void Supervisor::set_action(ActionDef action) {
  auto name = action.name;
  // Replaces any definition of the same name. Instances hold copies, so running ones keep the old
  // definition until the next start.
  actions_[std::move(name)] = std::move(action);
}

std::expected<void, std::string> Supervisor::set_service(ServiceDef def) {
  // Every name is checked before anything changes. An existing Service keeps its state, instances
  // and counters; the new action list is used from the next start.
  for (const auto& action : def.actions) {
    if (!actions_.contains(action)) return std::unexpected(action);
  }
  auto& slot = services_[def.name];
  if (!slot) slot = std::make_unique<Service>();
  slot->def = std::move(def);
  return {};
}

std::optional<std::int64_t> Supervisor::restart(const std::string& name) {
  const auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  Service& s = *it->second;
  ++s.jobs;
  // With anything alive the service is stopped first; maybe_finish_stop starts it once nothing is
  // left.
  if (s.alive() > 0) {
    begin_stop(s, /*restart_after=*/true);
  } else {
    start(s);
  }
  return s.jobs;
}

std::optional<std::int64_t> Supervisor::stop(const std::string& name) {
  const auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  Service& s = *it->second;
  const auto cancelled = static_cast<std::int64_t>(s.alive());
  if (cancelled > 0) {
    begin_stop(s, /*restart_after=*/false);
  } else if (s.state != ServiceState::Created) {
    ++s.generation;  // pending relaunches are off
    set_state(s, ServiceState::Exited);
  }
  return cancelled;
}

std::optional<ServiceStatus> Supervisor::status(const std::string& name) const {
  const auto it = services_.find(name);
  if (it == services_.end()) return std::nullopt;
  const Service& s = *it->second;
  ServiceStatus out{s.def.name, s.state, s.restarts, s.run_id, std::nullopt};
  // Only the first instance's leader is reported, and only while the service is Running.
  if (s.state == ServiceState::Running && !s.instances.empty() && s.instances.front().pid > 0)
    out.pid = s.instances.front().pid;
  return out;
}

void Supervisor::when_settled(const std::string& name, Millis limit, std::function<void()> done) {
  const auto it = services_.find(name);
  // An unknown or already settled service calls `done` right away, before this returns.
  if (it == services_.end() || it->second->settled()) {
    done();
    return;
  }
  Service* sp = it->second.get();
  const auto id = next_waiter_++;
  sp->waiters.emplace(id, std::move(done));
  // Whichever comes first runs `done`: notify empties the map, and the timeout erases its own
  // entry, so the later one finds nothing.
  clock_.after(std::min(limit, kMaxDuration), [alive = std::weak_ptr<bool>(alive_), sp, id] {
    if (alive.expired()) return;
    const auto w = sp->waiters.find(id);
    if (w == sp->waiters.end()) return;
    auto fn = std::move(w->second);
    sp->waiters.erase(w);
    fn();
  });
}

// The longest stop timeout over the current instances, or 0 for an unknown service or one without
// instances; lingering trees are not counted.
Millis Supervisor::stop_timeout(const std::string& name) const {
  Millis longest{0};
  const auto it = services_.find(name);
  if (it == services_.end()) return longest;
  for (const auto& inst : it->second->instances) longest = std::max(longest, inst.def.stop_timeout);
  return longest;
}

void Supervisor::set_state(Service& s, ServiceState state) {
  // An unchanged state neither reports nor notifies.
  if (s.state == state) return;
  s.state = state;
  std::string line = "service " + s.def.name + ": " + std::string(state_name(state));
  if (state == ServiceState::Running && !s.instances.empty() && s.instances.front().pid > 0)
    line += " (pid " + std::to_string(s.instances.front().pid) + ")";
  launcher_.report(line);
  if (s.settled()) notify(s);
}

void Supervisor::notify(Service& s) {
  // Moving the map out lets a callback register new waiters without disturbing this loop.
  auto waiters = std::move(s.waiters);
  s.waiters.clear();
  for (auto& [id, fn] : waiters) fn();
}

void Supervisor::later(Service& s, Millis delay, std::function<void(Service&)> fn) {
  Service* sp = &s;
  // The generation is captured when scheduled; any start, stop or failure after that drops the
  // callback.
  clock_.after(delay, [alive = std::weak_ptr<bool>(alive_), sp, gen = s.generation, fn = std::move(fn)] {
    if (alive.expired() || sp->generation != gen) return;
    fn(*sp);
  });
}

// Begins a new generation and run and rebuilds the instances from the current action definitions,
// with attempts back at 0. A service without actions passes through Starting straight to Running.
void Supervisor::start(Service& s) {
  ++s.generation;
  ++s.run_id;
  s.restart_after_stop = false;
  s.instances.clear();
  for (const auto& name : s.def.actions) {
    const auto it = actions_.find(name);
    if (it == actions_.end()) continue;
    s.instances.emplace_back().def = it->second;
  }
  set_state(s, ServiceState::Starting);
  if (s.instances.empty()) {
    set_state(s, ServiceState::Running);
    return;
  }
  // Each launch may schedule its own retry or readiness check.
  for (std::size_t i = 0; i < s.instances.size(); ++i) launch(s, i);
}

void Supervisor::launch(Service& s, std::size_t index) {
  Instance& inst = s.instances[index];
  // A new epoch drops the callbacks of this instance's previous launch.
  ++inst.epoch;
  ++inst.attempts;
  inst.ready = false;
  // A socket file nobody answers on would only be in the new process's way.
  for (const auto& path : inst.def.kill_sockets) {
    if (auto why = launcher_.clear_stale_socket(path))
      launcher_.report("service " + s.def.name + ": " + *why);
  }
  inst.launched_at = clock_.now();
  const auto pid = launcher_.launch(inst.def);
  if (!pid) {
    launcher_.report("service " + s.def.name + ": cannot run " + inst.def.argv.front() + ": " +
                     std::strerror(pid.error()));
    // Handled like a process that exited at once, on a fresh turn so a
    // retry never recurses.
    later(s, Millis(0), [this, index, epoch = inst.epoch](Service& svc) {
      // 127 << 8 is a wait status with exit status 127, as WEXITSTATUS decodes it in
      // instance_ended.
      if (svc.instances[index].epoch == epoch && svc.instances[index].pid == 0)
        instance_ended(svc, index, 127 << 8);
    });
    return;
  }
  inst.pid = *pid;
  watch_readiness(s, index);
}

// With a socket, the first probe runs after kFirstProbe. Without one, the instance is ready once
// the stability period passes with the same launch still running.
void Supervisor::watch_readiness(Service& s, std::size_t index) {
  const Instance& inst = s.instances[index];
  const auto epoch = inst.epoch;
  if (inst.def.health_socket) {
    later(s, kFirstProbe, [this, index, epoch](Service& svc) {
      if (svc.instances[index].epoch == epoch && svc.instances[index].pid > 0)
        probe(svc, index, 0, kFirstProbe);
    });
    return;
  }
  later(s, inst.def.stability, [this, index, epoch](Service& svc) {
    if (svc.instances[index].epoch == epoch && svc.instances[index].pid > 0) mark_ready(svc, index);
  });
}

void Supervisor::probe(Service& s, std::size_t index, std::int64_t failures, Millis wait) {
  const Instance& inst = s.instances[index];
  Service* sp = &s;
  launcher_.probe(*inst.def.health_socket, inst.def.health_timeout,
                  [this, alive = std::weak_ptr<bool>(alive_), sp, gen = s.generation, index,
                   epoch = inst.epoch, failures, wait](bool answered) {
                    if (alive.expired() || sp->generation != gen) return;
                    Instance& ip = sp->instances[index];
                    if (ip.epoch != epoch || ip.pid <= 0) return;
                    if (answered) {
                      mark_ready(*sp, index);
                      return;
                    }
                    // Failures count once the start period is over; past the retries the
                    // action is taken for dead and its exit handled as any other.
                    const bool counts = clock_.now() - ip.launched_at >= ip.def.health_start_period;
                    const std::int64_t counted = failures + (counts ? 1 : 0);
                    if (counted > ip.def.health_retries) {
                      launcher_.report("service " + sp->def.name + ": " + ip.def.name +
                                       " does not answer on " + *ip.def.health_socket + "; killing it");
                      // The leader's exit then arrives through child_exited and is handled like
                      // any other exit, retries included.
                      launcher_.signal_tree(ip.pid, SIGKILL);
                      return;
                    }
                    // Until the first counted failure, look again soon; the interval
                    // paces the counted ones.
                    const Millis next = counts ? ip.def.health_interval
                                               : std::min(ip.def.health_interval, grow(wait, kProbeCeiling));
                    // `next` becomes the following probe's `wait`, so the uncounted waits keep
                    // growing from it.
                    later(*sp, next, [this, index, epoch, counted, next](Service& svc) {
                      if (svc.instances[index].epoch == epoch && svc.instances[index].pid > 0)
                        probe(svc, index, counted, next);
                    });
                  });
}

void Supervisor::mark_ready(Service& s, std::size_t index) {
  s.instances[index].ready = true;
  // Outside Starting the flag is only recorded. From Starting, the service turns Running once
  // every instance is ready.
  if (s.state != ServiceState::Starting) return;
  for (const auto& i : s.instances) {
    if (!i.ready) return;
  }
  set_state(s, ServiceState::Running);
}

void Supervisor::end_tree(Service& s, pid_t leader, const ActionDef& action) {
  launcher_.signal_tree(leader, action.stop_signal);
  // After SIGKILL there is nothing left to escalate to.
  if (action.stop_signal == SIGKILL) return;
  Service* sp = &s;
  // Not tied to the generation: whatever starts or stops next, a tree that
  // outlives its timeout is killed, as long as it is still ours.
  clock_.after(
      action.stop_timeout, [this, alive = std::weak_ptr<bool>(alive_), sp, leader, name = action.name] {
        if (alive.expired() || !sp->tracks(leader)) return;
        launcher_.report("service " + sp->def.name + ": " + name + " ignored its stop signal; killing it");
        launcher_.signal_tree(leader, SIGKILL);
      });
}

// The generation bump cancels pending relaunches and probes. maybe_finish_stop at the end
// completes the stop if nothing is alive.
void Supervisor::begin_stop(Service& s, bool restart_after) {
  ++s.generation;
  s.restart_after_stop = restart_after;
  set_state(s, ServiceState::Stopping);
  for (auto& inst : s.instances) {
    if (inst.pid > 0) end_tree(s, inst.pid, inst.def);
  }
  // Leftovers of earlier launches get their action's stop as well.
  for (const auto& [leader, action] : s.lingering) {
    const auto it = actions_.find(action);
    // A default ActionDef carrying only the name supplies the stop signal and timeout when no
    // definition by that name exists.
    ActionDef fallback;
    fallback.name = action;
    end_tree(s, leader, it != actions_.end() ? it->second : fallback);
  }
  maybe_finish_stop(s);
}

// Polls each lingering leader's tree, forgetting those that are gone. Waits grow from kFirstSweep
// to kSweepCeiling until the map is empty, which may then finish a stop and complete stop_all.
void Supervisor::sweep(Service& s, Millis wait) {
  if (s.sweeping) return;
  s.sweeping = true;
  Service* sp = &s;
  clock_.after(wait, [this, alive = std::weak_ptr<bool>(alive_), sp, wait] {
    if (alive.expired()) return;
    sp->sweeping = false;
    std::erase_if(sp->lingering, [this](const auto& entry) {
      if (launcher_.tree_alive(entry.first)) return false;
      launcher_.forget(entry.first);
      return true;
    });
    if (!sp->lingering.empty()) {
      sweep(*sp, grow(wait, kSweepCeiling));
      return;
    }
    maybe_finish_stop(*sp);
    check_all_stopped();
  });
}

// Pids that match no current instance leader are ignored.
void Supervisor::child_exited(pid_t pid, int status) {
  if (pid <= 0) return;
  for (auto& [name, sp] : services_) {
    for (std::size_t i = 0; i < sp->instances.size(); ++i) {
      if (sp->instances[i].pid == pid) {
        instance_ended(*sp, i, status);
        return;
      }
    }
  }
}

void Supervisor::instance_ended(Service& s, std::size_t index, int status) {
  Instance& inst = s.instances[index];
  const pid_t leader = inst.pid;
  // Cleared first, so that the instance no longer counts in alive().
  inst.pid = 0;
  inst.ready = false;
  // The leader is 0 when a launch failed, so there is no tree to look at.
  if (leader > 0) {
    if (launcher_.tree_alive(leader)) {
      // What the action started outlives it: it goes too, unless a stop is
      // already ending it.
      s.lingering.emplace(leader, inst.def.name);
      // During Stopping, begin_stop has already signalled this tree.
      if (s.state != ServiceState::Stopping) end_tree(s, leader, inst.def);
      sweep(s, kFirstSweep);
    } else {
      launcher_.forget(leader);
    }
  }

  if (s.state == ServiceState::Stopping) {
    maybe_finish_stop(s);
    check_all_stopped();
    return;
  }
  // A service that is Exited, Failed or Created gets no retry.
  if (s.state != ServiceState::Starting && s.state != ServiceState::Running) {
    check_all_stopped();
    return;
  }
  const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "status " + std::to_string(WEXITSTATUS(status));
  launcher_.report("service " + s.def.name + ": " + inst.def.name + " exited with " + how);
  // With max_attempts 3, the third exit finds attempts equal to 3 and the service fails.
  if (inst.attempts < inst.def.max_attempts) {
    ++s.restarts;
    // Back to Starting, so readiness must be earned again before the service is Running.
    if (s.state == ServiceState::Running) set_state(s, ServiceState::Starting);
    const auto epoch = inst.epoch;
    later(s, retry_delay(inst.def, inst.attempts), [this, index, epoch](Service& svc) {
      if (svc.instances[index].epoch == epoch && svc.instances[index].pid == 0) launch(svc, index);
    });
    return;
  }
  // Out of attempts: the service has failed; the other actions are ended.
  ++s.generation;
  for (auto& other : s.instances) {
    if (other.pid > 0) end_tree(s, other.pid, other.def);
  }
  set_state(s, ServiceState::Failed);
}

void Supervisor::maybe_finish_stop(Service& s) {
  if (s.state != ServiceState::Stopping || s.alive() > 0) return;
  if (s.restart_after_stop) {
    start(s);
  } else {
    set_state(s, ServiceState::Exited);
  }
}

// Stops every service that still has something alive. A stop that was meant to restart is begun
// again without restart, so it ends in Exited. `done` runs once nothing is alive anywhere,
// possibly right away.
void Supervisor::stop_all(std::function<void()> done) {
  for (auto& [name, sp] : services_) {
    if (sp->alive() == 0) continue;
    if (sp->state != ServiceState::Stopping || sp->restart_after_stop) begin_stop(*sp, false);
  }
  all_stopped_ = std::move(done);
  check_all_stopped();
}

void Supervisor::check_all_stopped() {
  if (!all_stopped_) return;
  for (const auto& [name, sp] : services_) {
    if (sp->alive() > 0) return;
  }
  // Taken out and cleared before the call, so `done` runs once and may itself call stop_all again.
  auto done = std::move(all_stopped_);
  all_stopped_ = nullptr;
  done();
}

}  // namespace vorn::vorn_proc
