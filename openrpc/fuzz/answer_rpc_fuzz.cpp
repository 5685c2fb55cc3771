// libFuzzer target: arbitrary bytes as a request body to the JSON-RPC
// server's reader. Nothing may crash, hang or trip a sanitizer, and every
// answer must itself be a JSON-RPC response the client side can read.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/openrpc/envelope.hpp"
#include "vorn/openrpc_server/server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const openrpc_server::RpcHandler handler =
      [](const std::string& method,
         const openrpc::Json& params) -> std::expected<openrpc::Json, openrpc_server::RpcFault> {
    if (method == "echo") return params;
    return std::unexpected(openrpc_server::RpcFault::method_not_found(method));
  };
  const std::string answer = openrpc_server::answer_rpc(body, handler);
  auto envelope = openrpc::parse_json(answer);
  if (!envelope || !envelope->is_object()) std::abort();
  if (!envelope->contains("result") && !envelope->contains("error")) std::abort();
  return 0;
}
