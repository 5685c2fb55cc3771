/*
 * Builds OpenRpcError values through one factory per kind and renders their text form. Only rpc()
 * sets the code and data fields; every other factory leaves the code at 0 and the data empty, so
 * those fields mean something only for the Rpc kind.
 */
#include "vorn/openrpc/error.hpp"

namespace vorn::openrpc {

OpenRpcError OpenRpcError::connection(std::string text) {
  return {OpenRpcErrorKind::Connection, std::move(text)};
}

OpenRpcError OpenRpcError::serialization(std::string text) {
  return {OpenRpcErrorKind::Serialization, std::move(text)};
}

OpenRpcError OpenRpcError::deserialization(std::string text) {
  return {OpenRpcErrorKind::Deserialization, std::move(text)};
}

OpenRpcError OpenRpcError::transport(std::string text) {
  return {OpenRpcErrorKind::Transport, std::move(text)};
}

OpenRpcError OpenRpcError::rpc(std::int64_t code, std::string message, std::optional<std::string> data_json) {
  // Uses the private two-field constructor, then fills the Rpc-only fields after it.
  OpenRpcError e(OpenRpcErrorKind::Rpc, std::move(message));
  e.code_ = code;
  e.data_ = std::move(data_json);
  return e;
}

OpenRpcError OpenRpcError::timeout(std::string text) { return {OpenRpcErrorKind::Timeout, std::move(text)}; }

OpenRpcError OpenRpcError::invalid_response(std::string text) {
  return {OpenRpcErrorKind::InvalidResponse, std::move(text)};
}

std::string OpenRpcError::message() const {
  switch (kind_) {
    case OpenRpcErrorKind::Connection: return "Connection error: " + detail_;
    case OpenRpcErrorKind::Serialization: return "Serialization error: " + detail_;
    case OpenRpcErrorKind::Deserialization: return "Deserialization error: " + detail_;
    case OpenRpcErrorKind::Transport: return "Transport error: " + detail_;
    case OpenRpcErrorKind::Rpc: {
      std::string text = "RPC error " + std::to_string(code_) + ": " + detail_;
      // The data suffix is added only when present, so rpc(-7, "x", nullopt) renders as "RPC error
      // -7: x".
      if (data_) text += " (data: " + *data_ + ")";
      return text;
    }
    case OpenRpcErrorKind::Timeout: return "Timeout: " + detail_;
    case OpenRpcErrorKind::InvalidResponse: return "Invalid response: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators; the bare detail is returned then.
  return detail_;
}

}  // namespace vorn::openrpc
