// A minimal blocking JSON-RPC client for the benchmarks: one HTTP/1.1 POST
// per connection on a Unix socket, the answer read to its end. Nothing but
// system calls, so what it measures is the server. Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::server_bench {

// Sees the answer's body as it arrives: its start, the bytes read so far,
// and whether they are all of it. False gives the answer up.
using Progress = std::function<bool(char* body, std::size_t have, bool last)>;

// The body of the answer to `request` (a JSON-RPC request text), or nullopt
// when the socket cannot be reached, the answer is malformed or `progress`
// gave it up.
std::optional<std::string> post(const std::string& socket, std::string_view request,
                                const Progress& progress = {});

// Unescapes the result's string member "content" in place inside the body,
// as the body arrives (fed by post's progress): each part is decoded while
// it is still in the cache, and while the rest is still being sent.
class ContentDecoder {
 public:
  // Decodes what has arrived; false when the body has ended (`last`)
  // without a whole "content" string.
  bool feed(char* body, std::size_t have, bool last);
  // The decoded content inside the finished body `answer`, once whole.
  std::optional<std::string_view> content(const std::string& answer) const;

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t searched_ = 0;
  std::size_t start_ = kNone;
  std::size_t read_ = 0;
  std::size_t used_ = 0;
  bool done_ = false;
};

// The value of the result's string member "content", unescaped in place
// inside `answer`; nullopt when there is none.
std::optional<std::string_view> content_in_place(std::string& answer);

}  // namespace vorn::server_bench
