/*
 * Builds ProcSdkError values, one named constructor per kind; Timeout and Failed never carry a
 * cause.
 */
#include "vorn/proc_sdk/error.hpp"

namespace vorn::proc_sdk {

ProcSdkError ProcSdkError::no_process_manager(std::string context,
                                              std::optional<openrpc::OpenRpcError> cause) {
  return {ProcSdkErrorKind::NoProcessManager, std::move(context), std::move(cause)};
}

ProcSdkError ProcSdkError::call(std::string context, openrpc::OpenRpcError cause) {
  return {ProcSdkErrorKind::Call, std::move(context), std::move(cause)};
}

ProcSdkError ProcSdkError::timeout(std::string text) {
  return {ProcSdkErrorKind::Timeout, std::move(text), {}};
}

ProcSdkError ProcSdkError::failed(std::string text) {
  return {ProcSdkErrorKind::Failed, std::move(text), {}};
}

std::string ProcSdkError::message() const {
  // Without a cause the context is the whole message; otherwise it reads like "service_stop failed
  // for web: " followed by the cause's own text.
  if (!cause_) return context_;
  return context_ + ": " + cause_->message();
}

}  // namespace vorn::proc_sdk
