// Where the process manager's Unix socket is expected when none is given.
#pragma once

#include <filesystem>

namespace vorn::proc_sdk {

// VORN_PROC_SOCKET as it is, when set; else {VORN_SOCKET_DIR, or
// $HOME/vorn/var/sockets, or /tmp/vorn/var/sockets}/vorn_proc/rpc.sock.
// A variable whose value is not valid UTF-8 counts as unset. Read anew at
// every call; never fails.
std::filesystem::path default_path();

}  // namespace vorn::proc_sdk
