// The launcher `vorn_caldrex`: seeds the user's default repository and brings
// the product's server and UI up (--start) or down (--stop) under the
// process manager vorn_proc. One invocation runs at most one flow.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/proc_sdk/builders.hpp"
#include "vorn/proc_sdk/error.hpp"

namespace vorn::launcher {

// The service's name in the process manager and in the launcher's messages.
inline constexpr std::string_view SERVICE_NAME = "vorn_caldrex";

// The environment variable the components read to choose which log messages
// to emit; the definition sets it to "info".
inline constexpr std::string_view kLogFilterVariable = "VORN_CALDREX_LOG";

enum class LauncherErrorKind : std::uint8_t {
  NoProcessManager,  // nothing answers where the process manager should be
  ProcessManager,    // it answered, but a call failed or the service did not get there
  Definition,        // the service definition could not be made
  Internal,          // the scheduler itself failed
};

// The launcher's error: one line of text, and what it comes from.
class LauncherError {
 public:
  LauncherError(LauncherErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  // From the process manager's client, keeping its error as the cause.
  explicit LauncherError(proc_sdk::ProcSdkError cause)
      : kind_(cause.kind() == proc_sdk::ProcSdkErrorKind::NoProcessManager
                  ? LauncherErrorKind::NoProcessManager
                  : LauncherErrorKind::ProcessManager),
        text_(cause.message()),
        cause_(std::move(cause)) {}

  LauncherErrorKind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  const std::optional<proc_sdk::ProcSdkError>& cause() const noexcept { return cause_; }

 private:
  LauncherErrorKind kind_;
  std::string text_;
  std::optional<proc_sdk::ProcSdkError> cause_;
};

using Flow = boost::asio::awaitable<std::expected<void, LauncherError>>;

// Seeds the default repository, registers the service, restarts it and waits
// up to 30 s until it runs; prints "vorn_caldrex started successfully".
Flow self_start();
// Stops the service and waits up to 15 s until it has exited; prints
// "vorn_caldrex stopped successfully".
Flow self_stop();

// The service "vorn_caldrex" with its server and UI actions, the programs
// found beside this executable. Creates the data directory on the way.
std::expected<proc_sdk::ServiceBuildResult, LauncherError> build_service_definition();

// Makes sure ~/vorn/var/caldrex/core holds a seeded repository, its webdav
// directory and its repo.toml; reports each outcome on one line and never fails.
void ensure_default_caldrex_repo();

}  // namespace vorn::launcher
