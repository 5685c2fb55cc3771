// Where the sockets of the product and of its process manager are: the one
// place that reads VORN_SOCKET_DIR, VORN_PROC_SOCKET and HOME for that. A
// variable whose value is not valid UTF-8 counts as unset. Both functions read
// the environment anew at every call and never fail; thread-safe as long as
// nobody changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn::proc_sdk {

// The folder of the product's sockets: VORN_SOCKET_DIR as it is (even when
// empty), else "{HOME}/vorn/var/sockets" by plain concatenation, HOME unset
// counting as empty (so "/vorn/var/sockets"). The launcher tells the process
// manager the components' sockets by this rule and the components listen by it.
std::string socket_root();

// The socket of component `file` ("rpc.sock", "ui.sock"):
// "{socket_root()}/vorn_caldrex/{file}".
std::string component_socket(std::string_view file);

// The process manager's socket: VORN_PROC_SOCKET as it is, when set; else
// {VORN_SOCKET_DIR, or $HOME/vorn/var/sockets, or /tmp/vorn/var/sockets}
// joined with vorn_proc/rpc.sock, one "/" between parts unless the left part
// is empty or already ends with one. Unlike socket_root(), an unset HOME
// falls back to /tmp here: the manager may run without a home.
std::filesystem::path default_path();

}  // namespace vorn::proc_sdk
