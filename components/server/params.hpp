// Reading a method's params object: each reader names the member it wants,
// checks its type and range, and answers -32602 "Invalid params: ..." naming
// the member otherwise. A member that is absent or null counts as not given.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "faults.hpp"

namespace vorn::server {

using openrpc_server::Json;

// A required string member.
[[nodiscard]] std::expected<std::string, RpcFault> required_string(const Json& params, std::string_view key);
// An optional string member.
[[nodiscard]] std::expected<std::optional<std::string>, RpcFault> optional_string(const Json& params,
                                                                                  std::string_view key);
// A check-in argument: a full hash or a hex prefix of one, as a string.
[[nodiscard]] std::expected<std::optional<std::string>, RpcFault> optional_hash(const Json& params,
                                                                                std::string_view key);
[[nodiscard]] std::expected<std::string, RpcFault> required_hash(const Json& params, std::string_view key);
// An optional boolean; `fallback` when not given.
[[nodiscard]] std::expected<bool, RpcFault> optional_boolean(const Json& params, std::string_view key,
                                                             bool fallback);
// An optional integer in [min, max]; `fallback` when not given.
[[nodiscard]] std::expected<std::int64_t, RpcFault> optional_integer(const Json& params, std::string_view key,
                                                                     std::int64_t fallback, std::int64_t min,
                                                                     std::int64_t max);

}  // namespace vorn::server
