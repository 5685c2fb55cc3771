// vorn_caldrex_ui: a stand-in of the user interface component. It answers
// "status" (and any health probe) on its socket until told to stop.
#include "components/common.hpp"

int main() {
  using namespace vorn;
  const auto socket = components::socket_path("ui.sock");
  const auto server_socket = components::socket_path("rpc.sock");
  return components::serve_until_stopped(
      "vorn_caldrex_ui", socket,
      [&](const std::string& method, const rpc::Json&) -> std::expected<rpc::Json, rpc::RpcFault> {
        components::log(components::Level::Debug, "vorn_caldrex_ui", "call " + method);
        if (method == "status" || method == "health") {
          return rpc::Json{{"ok", true},
                           {"component", "vorn_caldrex_ui"},
                           {"server_socket", server_socket.string()},
                           {"server_answers", rpc::socket_answers(server_socket)}};
        }
        return std::unexpected(rpc::RpcFault::method_not_found(method));
      });
}
