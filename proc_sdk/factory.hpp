// The factory: connect to the process manager, register a service definition,
// restart a service and wait until it runs, stop it and wait until it has
// exited. Operations are coroutines on the caller's executor; waiting sleeps
// on its timers and never blocks a thread. Failures are ProcSdkError values
// whose message() is the whole text. Progress lines ("... started (pid: ...)",
// "... stopped", "... is already stopped") go to standard output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vorn/proc_sdk/builders.hpp"
#include "vorn/proc_sdk/error.hpp"
#include "vorn/proc_sdk/openrpc_client.hpp"

namespace vorn::proc_sdk {

// The factory's errors are the library's: ProcSdkError.
using FactoryError = ProcSdkError;

template <typename T>
using FactoryResult = asio::awaitable<std::expected<T, FactoryError>>;

class VornProcFactory {
 public:
  explicit VornProcFactory(VornProcRPCAPIClient client) : client_(std::move(client)) {}

  // "action.set" for each action in order, then "service.set".
  [[nodiscard]] FactoryResult<void> register_service_def(std::string name, ServiceBuildResult def) const;
  // Registers, sends "service.restart", then polls "service.status" every
  // 500 ms until the state is "running"/"ok", "failed"/"error", or
  // `timeout_secs` have passed.
  [[nodiscard]] FactoryResult<void> restart_service(std::string name, ServiceBuildResult def,
                                                    std::uint64_t timeout_secs) const;
  // Unless the state is already "created"/"exited"/"halted": sends
  // "service.stop", then polls until "exited"/"halted", "failed"/"error", or
  // `timeout_secs` have passed.
  [[nodiscard]] FactoryResult<void> stop_service(std::string name, std::uint64_t timeout_secs) const;

  const VornProcRPCAPIClient& client() const { return client_; }

 private:
  // Polls until the state is one of `wanted` (its status), a failed one, or
  // the timeout; the messages name the `phase` ("startup", "stop").
  [[nodiscard]] FactoryResult<ServiceStatusOutput> wait_for(std::string name, std::uint64_t timeout_secs,
                                                            std::span<const std::string_view> wanted,
                                                            std::string_view phase) const;

  VornProcRPCAPIClient client_;
};

class VornProcFactoryBuilder {
 public:
  // Targets the default socket (default_path()).
  VornProcFactoryBuilder() = default;
  VornProcFactoryBuilder socket(std::string path) &&;
  VornProcFactoryBuilder url(std::string url) &&;
  // Connects to the target: one attempt, no fallback.
  [[nodiscard]] FactoryResult<VornProcFactory> connect() &&;

 private:
  enum class Target { DefaultSocket, Socket, Url };
  static FactoryResult<VornProcFactory> connect_to(Target target, std::string where);

  Target target_ = Target::DefaultSocket;
  std::string where_;
};

// VornProcFactoryBuilder().connect().
[[nodiscard]] FactoryResult<VornProcFactory> vorn_proc_factory();

}  // namespace vorn::proc_sdk
