#include "rpc_client.hpp"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vorn::server_bench {

namespace {

int connect_to(const std::string& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return -1;
  }
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads the answer: the head into a small buffer, then the body straight
// into a string sized by Content-Length, with no copy after. `progress`
// sees the body's bytes so far after each read (false gives up).
std::optional<std::string> read_answer(int fd, const Progress& progress) {
  std::string head(16u << 10, '\0');
  std::size_t got = 0;
  std::size_t body_start = std::string::npos;
  while (body_start == std::string::npos) {
    if (got == head.size()) return std::nullopt;
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
    const auto end = std::string_view(head.data(), got).find("\r\n\r\n");
    if (end != std::string_view::npos) body_start = end + 4;
  }
  const std::string_view header(head.data(), body_start);
  const auto at = header.find("Content-Length: ");
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t length = std::strtoull(head.c_str() + at + 16, nullptr, 10);
  std::string body;
  const std::size_t early = std::min(got - body_start, length);
  body.resize_and_overwrite(length, [&](char* p, std::size_t) {
    // A large body's pages made present at once, not one fault per page,
    // and huge where they can be: a first touch of each small page costs a
    // fault of its own on some virtual machines even when present.
    if (length >= (1u << 20)) {
      const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
      const auto first = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
      const auto last = (reinterpret_cast<std::uintptr_t>(p) + length) & ~(page - 1);
      if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
      }
    }
    std::memcpy(p, head.data() + body_start, early);
    std::size_t have = early;
    bool ok = !progress || progress(p, have, have == length);
    while (ok && have < length) {
      const ssize_t n = ::read(fd, p + have, length - have);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (progress) ok = progress(p, have, have == length);
    }
    return ok ? have : 0;
  });
  if (body.size() != length) return std::nullopt;
  return body;
}

}  // namespace

std::optional<std::string> post(const std::string& socket, std::string_view request,
                                const Progress& progress) {
  const int fd = connect_to(socket);
  if (fd < 0) return std::nullopt;
  std::string message =
      "POST /rpc HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(request.size()) + "\r\n\r\n";
  message.append(request);
  std::optional<std::string> answer;
  if (send_all(fd, message)) answer = read_answer(fd, progress);
  ::close(fd);
  return answer;
}

bool ContentDecoder::feed(char* body, std::size_t have, bool last) {
  static constexpr std::string_view kKey = "\"content\":\"";
  if (done_) return true;
  if (start_ == kNone) {
    const std::string_view seen(body, have);
    const auto at = seen.find(kKey, searched_);
    if (at == std::string_view::npos) {
      searched_ = have >= kKey.size() ? have - kKey.size() + 1 : 0;
      return !last;
    }
    start_ = at + kKey.size();
    read_ = start_;
  }
  // Decoded text is never longer than its escaped form, so it is written
  // over itself from where it starts. Source text has an escape on every
  // line, so runs are short: eight bytes are copied and tested for '\\'
  // or '"' at a time, with no call per run. A store never passes the load
  // it copies, as the write position never passes the read position.
  char* const out = body + start_;
  const char* p = body + read_;
  const char* const end = body + have;
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::size_t used = used_;
  bool ok = true;
  for (;;) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      std::memcpy(out + used, &w, 8);
      const std::uint64_t hits = zero_bytes(w ^ (kOnes * '\\')) | zero_bytes(w ^ (kOnes * '"'));
      if (hits == 0) {
        p += 8;
        used += 8;
        continue;
      }
      // The first hit is exact (a borrow only runs above a true match), and
      // the bytes before it were copied already.
      const auto skip = static_cast<std::size_t>(__builtin_ctzll(hits) / 8);
      p += skip;
      used += skip;
      break;
    }
    while (p < end && *p != '\\' && *p != '"') out[used++] = *p++;
    if (p == end) break;
    if (*p == '"') {
      done_ = true;
      break;
    }
    // An escape cut by the end of what has arrived waits for the rest.
    if (end - p < 2 || (p[1] == 'u' && end - p < 6)) break;
    ++p;
    switch (*p) {
      case 'n': out[used++] = '\n'; break;
      case 't': out[used++] = '\t'; break;
      case 'r': out[used++] = '\r'; break;
      case 'b': out[used++] = '\b'; break;
      case 'f': out[used++] = '\f'; break;
      case 'u': {
        char hex[5] = {p[1], p[2], p[3], p[4], '\0'};
        // The server escapes only control characters this way.
        out[used++] = static_cast<char>(std::strtoul(hex, nullptr, 16));
        p += 4;
        break;
      }
      default: out[used++] = *p;
    }
    ++p;
  }
  read_ = static_cast<std::size_t>(p - body);
  used_ = used;
  if (last && !done_) ok = false;
  return ok;
}

std::optional<std::string_view> ContentDecoder::content(const std::string& answer) const {
  if (!done_) return std::nullopt;
  return std::string_view(answer.data() + start_, used_);
}

std::optional<std::string_view> content_in_place(std::string& answer) {
  ContentDecoder decoder;
  if (!decoder.feed(answer.data(), answer.size(), true)) return std::nullopt;
  return decoder.content(answer);
}

}  // namespace vorn::server_bench
