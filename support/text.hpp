// Showing foreign text (messages and names that came from another program or
// from a repository) on a terminal or in a log line. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace vorn::support {

// `text` with every control character escaped, so that it prints as one line
// and cannot steer a terminal: "\n", "\r", "\t" as such, other C0 controls
// and DEL as "\xNN", the C1 controls (U+0080..U+009F) as "\u00NN". Every
// other byte, invalid UTF-8 included, is kept as it is.
std::string escape_control(std::string_view text);

}  // namespace vorn::support
