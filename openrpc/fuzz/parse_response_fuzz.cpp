// libFuzzer target: arbitrary bytes as a response body, read as each of the
// process manager's result records and through the UTF-8 helpers. Nothing
// may crash, hang or trip a sanitizer, and the helpers must agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/openrpc/transport.hpp"
#include "vorn/proc_sdk/openrpc_client.hpp"

namespace {

template <typename R>
void read_as(std::string_view text) {
  auto r = vorn::openrpc::parse_rpc_response<R>(text);
  if (!r) (void)r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = vorn::openrpc::utf8_lossy(bytes);
  if (vorn::openrpc::utf8_error(text)) std::abort();  // the lossy form is always valid
  if (!vorn::openrpc::utf8_error(bytes) && text != bytes) std::abort();

  read_as<vorn::proc_sdk::ServiceSetOutput>(text);
  read_as<vorn::proc_sdk::ActionSetOutput>(text);
  read_as<vorn::proc_sdk::ServiceStopOutput>(text);
  read_as<vorn::proc_sdk::ServiceRestartOutput>(text);
  read_as<vorn::proc_sdk::ServiceStatusOutput>(text);
  read_as<vorn::openrpc::Json>(text);
  return 0;
}
