// ProcSdkError: the error of the process manager's client library, a closed
// set of kinds. Failures of the transport underneath are kept whole as the
// cause, so a caller can tell "no process manager there" from a fault
// reported by one. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn/openrpc/error.hpp"

namespace vorn::proc_sdk {

enum class ProcSdkErrorKind : std::uint8_t {
  NoProcessManager,  // nothing answers at the target: "failed to connect to ...: {cause}"
  Call,              // a call failed: "{method} failed [for {name}]: {cause}"
  Timeout,           // the state was not reached in time: "{name}: {phase} timeout ({n}s)"
  Failed,            // the service ended up failed: "{name}: {phase} failed — state '{state}'"
};

class ProcSdkError {
 public:
  static ProcSdkError no_process_manager(std::string context, std::optional<openrpc::OpenRpcError> cause);
  static ProcSdkError call(std::string context, openrpc::OpenRpcError cause);
  static ProcSdkError timeout(std::string text);
  static ProcSdkError failed(std::string text);

  ProcSdkErrorKind kind() const noexcept { return kind_; }
  // The transport's error underneath, for NoProcessManager and Call.
  const std::optional<openrpc::OpenRpcError>& cause() const noexcept { return cause_; }

  // The whole message: the context, then ": " and the cause's text, if any.
  std::string message() const;

 private:
  ProcSdkError(ProcSdkErrorKind kind, std::string context, std::optional<openrpc::OpenRpcError> cause)
      : kind_(kind), context_(std::move(context)), cause_(std::move(cause)) {}

  ProcSdkErrorKind kind_;
  std::string context_;
  std::optional<openrpc::OpenRpcError> cause_;
};

}  // namespace vorn::proc_sdk
