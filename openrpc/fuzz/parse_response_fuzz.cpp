// libFuzzer target: arbitrary bytes as a response body, read as each of the
// process manager's result records and through the UTF-8 helpers. Nothing
// may crash, hang or trip a sanitizer, and the helpers must agree.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "openrpc/transport.hpp"
#include "proc_sdk/openrpc_client.hpp"

namespace {

template <typename R>
void read_as(std::string_view text) {
  auto r = vorn::rpc::parse_rpc_response<R>(text);
  if (!r) (void)r.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = vorn::rpc::utf8_lossy(bytes);
  if (vorn::rpc::utf8_error(text)) std::abort();  // the lossy form is always valid
  if (!vorn::rpc::utf8_error(bytes) && text != bytes) std::abort();

  read_as<vorn::proc::ServiceSetOutput>(text);
  read_as<vorn::proc::ActionSetOutput>(text);
  read_as<vorn::proc::ServiceStopOutput>(text);
  read_as<vorn::proc::ServiceRestartOutput>(text);
  read_as<vorn::proc::ServiceStatusOutput>(text);
  read_as<vorn::rpc::Json>(text);
  return 0;
}
