/*
 * Decides who may reach the web interface. It reads a listen address and keeps only loopback
 * hosts, and makes a random hex token. It compares secrets, checks a Host header against the names
 * the interface answers to, finds a cookie's value and builds the origin. The functions share no
 * state and do not call one another.
 */
#include "web/access.hpp"

#include <sys/random.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace vorn::ui {

std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text) {
  // The last colon splits host from port, so "[::1]:8650" gives "[::1]" and "8650". An unbracketed
  // "::1:80" gives host "::1" and port 80.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos)
    return std::unexpected("expected host:port, got '" + std::string(text) + "'");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The digits must fill the whole port text and fit 0 to 65535, so "80x", "70000" and an empty
  // port are refused.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::unexpected("'" + std::string(port_text) + "' is no port number");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code bad;
  const auto address = boost::asio::ip::make_address(std::string(host), bad);
  if (bad) return std::unexpected("'" + std::string(host) + "' is no IP address");
  if (!address.is_loopback())
    return std::unexpected("'" + std::string(host) +
                           "' is not a loopback address; the interface listens on loopback only");
  return ListenAddress{address.to_string(), static_cast<std::uint16_t>(port)};
}

std::expected<std::string, std::string> new_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked or be interrupted by a signal, so it is called again
  // until all 32 bytes are in.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("no random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two digits, high half first: 0xa5 gives "a5", so 32 bytes give 64 digits.
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte pair is XORed and ORed into diff with no early exit. volatile keeps each store, and
  // diff ends at 0 only when all bytes agree.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool host_allowed(std::string_view host_header, std::string_view bound_host, std::uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  std::string bound(bound_host);
  if (bound.find(':') != std::string::npos) bound = "[" + bound + "]";
  // Only the header side is lowered before comparing, so "LOCALHOST:8650" matches localhost:8650.
  // A header without the port never matches.
  for (const std::string& allowed : {"127.0.0.1" + p, "localhost" + p, "[::1]" + p, bound + p}) {
    if (host_header.size() == allowed.size() &&
        std::equal(host_header.begin(), host_header.end(), allowed.begin(),
                   [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; }))
      return true;
  }
  return false;
}

std::string cookie_name(std::uint16_t port) { return "vorn_ui_token_" + std::to_string(port); }

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    // Splits at each ';', trims spaces, skips pieces without '=' and returns the first match as a
    // view into header. For example, "a=1; vorn_ui_token_8650=x" gives "x" for that name.
    auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

std::string origin(std::string_view host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  return "http://" + (v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

}  // namespace vorn::ui
