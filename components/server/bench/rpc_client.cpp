#include "rpc_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vorn::server_bench {

std::optional<std::string> post(const std::string& socket, std::string_view request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string head =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(request.size()) + "\r\n\r\n";
  head.append(request);
  for (std::size_t sent = 0; sent < head.size();) {
    const ssize_t n = ::write(fd, head.data() + sent, head.size() - sent);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  std::size_t body_start = std::string::npos, length = 0;
  for (;;) {
    if (answer.capacity() - answer.size() < (64u << 10)) answer.reserve(answer.capacity() * 2 + (64u << 10));
    const std::size_t old = answer.size();
    answer.resize(answer.capacity());
    const ssize_t n = ::read(fd, answer.data() + old, answer.size() - old);
    answer.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) break;
    if (body_start == std::string::npos) {
      const auto end = answer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_start = end + 4;
      const auto at = answer.find("Content-Length: ");
      if (at == std::string::npos || at > end) break;
      length = std::strtoull(answer.c_str() + at + 16, nullptr, 10);
      // One allocation for the whole answer.
      answer.reserve(body_start + length);
    }
    if (answer.size() >= body_start + length) break;
  }
  ::close(fd);
  if (body_start == std::string::npos || answer.size() < body_start + length) return std::nullopt;
  return answer.substr(body_start, length);
}

std::optional<std::string> content_of(std::string_view answer) {
  const auto at = answer.find("\"content\":\"");
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  out.reserve(answer.size() - at);
  for (std::size_t i = at + 11; i < answer.size(); ++i) {
    const char c = answer[i];
    if (c == '"') return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= answer.size()) return std::nullopt;
    switch (answer[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        if (i + 4 >= answer.size()) return std::nullopt;
        const unsigned v =
            static_cast<unsigned>(std::strtoul(std::string(answer.substr(i + 1, 4)).c_str(), nullptr, 16));
        i += 4;
        // The server escapes only control characters this way.
        out.push_back(static_cast<char>(v));
        break;
      }
      default: out.push_back(answer[i]);
    }
  }
  return std::nullopt;
}

}  // namespace vorn::server_bench
