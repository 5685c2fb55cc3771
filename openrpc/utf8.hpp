// UTF-8 checks for texts that cross the wire or come from the environment.
// Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::openrpc {

// nullopt for valid UTF-8, else where and how it goes wrong, e.g.
// "invalid utf-8 sequence of 1 bytes from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);
// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The environment variable's value when it is set and valid UTF-8; a value
// that is not counts as unset.
std::optional<std::string> utf8_env(const char* name);

}  // namespace vorn::openrpc
