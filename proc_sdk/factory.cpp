/*
 * Drives the process manager through its client: it registers a service's actions and then the
 * service, restarts or stops the service, and polls its status until it reaches a wanted state, a
 * failed one, or a deadline. restart_service and stop_service both hand the waiting to wait_for,
 * which sleeps 500 ms between status calls on the coroutine's own executor. A failed call is
 * wrapped as a Call error naming the method, and a failed connection becomes NoProcessManager.
 * Progress lines are printed only after success.
 */
#include "vorn/proc_sdk/factory.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <span>

#include "vorn/proc_sdk/socket.hpp"

namespace vorn::proc_sdk {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(500);

std::unexpected<ProcSdkError> call_failed(std::string context, openrpc::OpenRpcError cause) {
  return std::unexpected(ProcSdkError::call(std::move(context), std::move(cause)));
}

std::unexpected<ProcSdkError> unreachable(std::string context, std::optional<openrpc::OpenRpcError> cause) {
  return std::unexpected(ProcSdkError::no_process_manager(std::move(context), std::move(cause)));
}

// Flushed at once so progress lines appear even when standard output is buffered, for example when
// piped.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

constexpr std::array<std::string_view, 2> kRunningStates = {"running", "ok"};
constexpr std::array<std::string_view, 2> kFailedStates = {"failed", "error"};
constexpr std::array<std::string_view, 2> kExitedStates = {"exited", "halted"};
// Before a stop, a service that never ran counts as stopped too.
constexpr std::array<std::string_view, 3> kStoppedStates = {"created", "exited", "halted"};

// An absent state matches nothing, so wait_for keeps polling it until the deadline.
bool is_one_of(const std::optional<std::string>& state, std::span<const std::string_view> names) {
  if (!state) return false;
  for (auto n : names) {
    if (*state == n) return true;
  }
  return false;
}

// Clamps instead of overflowing: when `secs` is at least the seconds left before the clock's
// maximum, the deadline becomes that maximum, so a timeout such as UINT64_MAX never expires.
Clock::time_point deadline_after(std::uint64_t secs) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(secs);
}

asio::awaitable<void> sleep_poll_interval() {
  asio::steady_timer timer(co_await asio::this_coro::executor, kPollInterval);
  // as_tuple turns a timer error such as cancellation into a returned value, which is ignored, so
  // the sleep does not throw.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string pid_text(const std::optional<std::int64_t>& pid) { return pid ? std::to_string(*pid) : "none"; }

// Parameter records are made outside co_await expressions throughout: g++ 12
// frees a braced aggregate temporary inside one twice.
ServiceStatusInput status_of(const std::string& name) { return ServiceStatusInput{name, std::nullopt}; }

}  // namespace

// Actions go first, one call each in definition order. The first failing call stops the loop,
// leaving earlier actions registered and the service not set. `name` only labels the error.
FactoryResult<void> VornProcFactory::register_service_def(std::string name, ServiceBuildResult def) const {
  for (const auto& action : def.actions) {
    ActionSetInput params{action, std::nullopt};
    auto set = co_await client_.action_set(std::move(params));
    if (!set) co_return call_failed("action_set failed for " + action.name, std::move(set.error()));
  }
  ServiceSetInput params{std::move(def.config)};
  auto set = co_await client_.service_set(std::move(params));
  if (!set) co_return call_failed("service_set failed for " + name, std::move(set.error()));
  co_return std::expected<void, FactoryError>();
}

FactoryResult<void> VornProcFactory::restart_service(std::string name, ServiceBuildResult def,
                                                     std::uint64_t timeout_secs) const {
  // A registration failure is returned as it is, and no restart is sent.
  if (auto registered = co_await register_service_def(name, std::move(def)); !registered)
    co_return registered;
  ServiceRestartInput restart{name, std::nullopt};
  if (auto restarted = co_await client_.service_restart(std::move(restart)); !restarted) {
    co_return call_failed("service_restart failed for " + name, std::move(restarted.error()));
  }
  // The timeout is counted from after the restart call, not from the start of registration.
  auto running = co_await wait_for(name, timeout_secs, kRunningStates, "startup");
  if (!running) co_return std::unexpected(std::move(running.error()));
  print_line(name + " started (pid: " + pid_text(running->pid) + ")");
  co_return std::expected<void, FactoryError>();
}

FactoryResult<void> VornProcFactory::stop_service(std::string name, std::uint64_t timeout_secs) const {
  // Reading the state first lets an already stopped service return at once, with no stop call and
  // no wait.
  auto before = co_await client_.service_status(status_of(name));
  if (!before) co_return call_failed("service_status failed for " + name, std::move(before.error()));
  if (is_one_of(before->state, kStoppedStates)) {
    print_line(name + " is already stopped");
    co_return std::expected<void, FactoryError>();
  }
  ServiceStopInput stop{name, std::nullopt, std::nullopt};
  if (auto stopped = co_await client_.service_stop(std::move(stop)); !stopped) {
    co_return call_failed("service_stop failed for " + name, std::move(stopped.error()));
  }
  // Only "exited" and "halted" end this wait; "created" counted as stopped before the stop but is
  // not a target after it.
  auto exited = co_await wait_for(name, timeout_secs, kExitedStates, "stop");
  if (!exited) co_return std::unexpected(std::move(exited.error()));
  print_line(name + " stopped");
  co_return std::expected<void, FactoryError>();
}

FactoryResult<ServiceStatusOutput> VornProcFactory::wait_for(std::string name, std::uint64_t timeout_secs,
                                                             std::span<const std::string_view> wanted,
                                                             std::string_view phase) const {
  // The deadline is checked before every call, the first included, and is
  // passed only once the clock is strictly beyond it.
  const auto deadline = deadline_after(timeout_secs);
  for (;;) {
    // With a timeout of 0 the deadline is now, so one status call still happens. With 2 s and
    // replies that stay in some other state, roughly four or five calls are made before "web:
    // startup timeout (2s)".
    if (Clock::now() > deadline) {
      co_return std::unexpected(ProcSdkError::timeout(name + ": " + std::string(phase) + " timeout (" +
                                                      std::to_string(timeout_secs) + "s)"));
    }
    auto status = co_await client_.service_status(status_of(name));
    if (!status) co_return call_failed("service_status failed", std::move(status.error()));
    // Wanted states are tested before failed ones. A match returns the whole status, whose pid
    // restart_service prints.
    if (is_one_of(status->state, wanted)) co_return std::move(*status);
    if (is_one_of(status->state, kFailedStates)) {
      // For example, a state of "error" during startup gives "web: startup failed — state
      // 'error'".
      co_return std::unexpected(ProcSdkError::failed(name + ": " + std::string(phase) +
                                                     " failed \u2014 state '" + *status->state + "'"));
    }
    co_await sleep_poll_interval();
  }
}

// Choosing a target replaces any earlier one, so the last call to socket() or url() wins.
VornProcFactoryBuilder VornProcFactoryBuilder::socket(std::string path) && {
  target_ = Target::Socket;
  where_ = std::move(path);
  return std::move(*this);
}

VornProcFactoryBuilder VornProcFactoryBuilder::url(std::string url) && {
  target_ = Target::Url;
  where_ = std::move(url);
  return std::move(*this);
}

FactoryResult<VornProcFactory> VornProcFactoryBuilder::connect() && {
  // The builder is usually a temporary: the coroutine gets its own copies.
  return connect_to(target_, std::move(where_));
}

FactoryResult<VornProcFactory> VornProcFactoryBuilder::connect_to(Target target, std::string where) {
  switch (target) {
    case Target::Url: {
      // The HTTP transport is created without awaiting; a failure here is reported as
      // NoProcessManager, like a socket that does not answer.
      auto transport = openrpc::OpenRpcTransport::http(where);
      if (!transport) co_return unreachable("failed to connect to " + where, std::move(transport.error()));
      co_return VornProcFactory(VornProcRPCAPIClient(std::move(*transport)));
    }
    case Target::Socket:
    case Target::DefaultSocket: {
      const bool by_default = target == Target::DefaultSocket;
      // The default path is converted to UTF-8 lossily so it can be connected to and shown in
      // messages as text.
      const std::string path = by_default ? openrpc::utf8_lossy(default_path().string()) : where;
      auto client = co_await connect_socket(path);
      if (!client) {
        co_return unreachable(std::string(by_default ? "failed to connect to default socket "
                                                     : "failed to connect to socket ") +
                                  path,
                              std::move(client.error()));
      }
      co_return VornProcFactory(std::move(*client));
    }
  }
  // Reached only for a Target value outside the three enumerators; no cause is attached.
  co_return unreachable("unknown connection target", std::nullopt);
}

FactoryResult<VornProcFactory> vorn_proc_factory() { return VornProcFactoryBuilder().connect(); }

}  // namespace vorn::proc_sdk
