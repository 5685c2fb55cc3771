/*
 * Builds socket paths from environment variables, read through openrpc::utf8_env at every call
 * with nothing cached. socket_root and component_socket concatenate strings directly, while
 * default_path assembles its parts with the local join helper.
 */
#include "vorn/proc_sdk/socket.hpp"

#include <optional>

#include "vorn/openrpc/utf8.hpp"

namespace vorn::proc_sdk {

namespace {

// Appends `part` after one "/", unless `base` is empty or already ends with one.
std::string join(std::string base, std::string_view part) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += part;
  return base;
}

}  // namespace

std::string socket_root() {
  if (auto dir = openrpc::utf8_env("VORN_SOCKET_DIR")) return *dir;
  return openrpc::utf8_env("HOME").value_or("") + "/vorn/var/sockets";
}

std::string component_socket(std::string_view file) {
  return socket_root() + "/vorn_caldrex/" + std::string(file);
}

std::filesystem::path default_path() {
  if (auto socket = openrpc::utf8_env("VORN_PROC_SOCKET")) return *socket;
  std::string base;
  if (auto dir = openrpc::utf8_env("VORN_SOCKET_DIR")) {
    base = *dir;
  } else {
    // With HOME "/home/u/" join gives "/home/u/vorn/var/sockets", where socket_root's plain
    // concatenation would give "/home/u//vorn/var/sockets".
    base = join(openrpc::utf8_env("HOME").value_or("/tmp"), "vorn/var/sockets");
  }
  return join(join(base, "vorn_proc"), "rpc.sock");
}

}  // namespace vorn::proc_sdk
