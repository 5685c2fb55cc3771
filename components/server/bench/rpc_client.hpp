// A minimal blocking JSON-RPC client for the benchmarks: one HTTP/1.1 POST
// per connection on a Unix socket, the answer read to its end. Nothing but
// system calls, so what it measures is the server. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::server_bench {

// The body of the answer to `request` (a JSON-RPC request text), or nullopt
// when the socket cannot be reached or the answer is malformed.
std::optional<std::string> post(const std::string& socket, std::string_view request);

// The value of the result's string member "content", unescaped in place
// inside `answer`; nullopt when there is none.
std::optional<std::string_view> content_in_place(std::string& answer);

}  // namespace vorn::server_bench
