// The server's JSON-RPC error codes and the one place where the store's
// errors become them: what the client can act on (bad params, not found,
// corrupt, too large) is told apart from what it cannot (internal). Pure
// functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"
#include "vorn/openrpc_server/server.hpp"

namespace vorn::server {

using openrpc_server::RpcFault;

inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kNotFound = -32004;
inline constexpr std::int64_t kCorrupt = -32005;
inline constexpr std::int64_t kTooLarge = -32006;
inline constexpr std::int64_t kInternal = -32603;

RpcFault invalid_params(std::string why);
RpcFault not_found(std::string what);
RpcFault internal(std::string what);

// The fault for a store error met while reading the artifact `artifact` of
// repository `repo`. `missing` is the not-found message to use when the
// artifact does not exist (e.g. "unknown check-in 'ab12'"): a name that does
// not resolve is the caller's mistake, a stored artifact that does not read
// back is corruption and names the artifact.
RpcFault from_store(const core::VornCaldrexError& error, std::string_view repo, std::string_view artifact,
                    std::string_view missing);

// The fault for a store error that concerns no artifact in particular
// (opening, listing, locking).
RpcFault from_store(const core::VornCaldrexError& error, std::string_view repo);

}  // namespace vorn::server
