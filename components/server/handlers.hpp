// RepoService: the server's JSON-RPC methods over the repositories of a
// RepoRegistry. Each call leases its repository's handle for its own length
// and answers with the result's JSON text (or a fault), so calls run side by
// side on any threads. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "faults.hpp"
#include "registry.hpp"

namespace vorn::server {

using openrpc_server::Json;

// The largest file content repo.cat sends; larger ones get -32006.
inline constexpr std::uint64_t kMaxContentBytes = 64u << 20;

class RepoService {
 public:
  explicit RepoService(RepoRegistry& registry) : registry_(registry) {}

  // The result of `method` as JSON text; -32601 for an unknown method,
  // -32602 for params that are not an object or not as the method needs.
  [[nodiscard]] std::expected<std::string, RpcFault> handle(const std::string& method, const Json& params);

 private:
  using Answer = std::expected<std::string, RpcFault>;
  Answer list();
  Answer log(const Json& params);
  Answer checkin(const Json& params);
  Answer files(const Json& params);
  Answer cat(const Json& params);
  Answer history(const Json& params);
  Answer diff(const Json& params);
  Answer branches(const Json& params);
  Answer tags(const Json& params);
  Answer verify(const Json& params);

  RepoRegistry& registry_;
};

}  // namespace vorn::server
