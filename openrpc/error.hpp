// OpenRpcError: the error of every JSON-RPC transport operation, a closed set
// of kinds with fixed text forms. Plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vorn::openrpc {

enum class OpenRpcErrorKind : std::uint8_t {
  Connection,       // "Connection error: {0}"
  Serialization,    // "Serialization error: {0}"
  Deserialization,  // "Deserialization error: {0}"
  Transport,        // "Transport error: {0}"
  Rpc,              // "RPC error {code}: {message}" [" (data: {data})"]
  Timeout,          // "Timeout: {0}"
  InvalidResponse,  // "Invalid response: {0}"
};

class OpenRpcError {
 public:
  static OpenRpcError connection(std::string text);
  static OpenRpcError serialization(std::string text);
  static OpenRpcError deserialization(std::string text);
  static OpenRpcError transport(std::string text);
  // A JSON-RPC error member; `data_json` is its data as compact JSON, if any.
  static OpenRpcError rpc(std::int64_t code, std::string message, std::optional<std::string> data_json);
  static OpenRpcError timeout(std::string text);
  static OpenRpcError invalid_response(std::string text);

  OpenRpcErrorKind kind() const noexcept { return kind_; }
  // The payload text; for Rpc the error member's message.
  const std::string& detail() const noexcept { return detail_; }
  // For Rpc: the error member's code and data.
  std::int64_t code() const noexcept { return code_; }
  const std::optional<std::string>& data() const noexcept { return data_; }

  // The text form, e.g. "Connection error: Failed to connect to /s: Connection refused".
  std::string message() const;

  friend bool operator==(const OpenRpcError&, const OpenRpcError&) = default;

 private:
  OpenRpcError(OpenRpcErrorKind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  OpenRpcErrorKind kind_;
  std::string detail_;
  std::int64_t code_ = 0;
  std::optional<std::string> data_;
};

}  // namespace vorn::openrpc
