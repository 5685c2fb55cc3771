// Access: who may talk to the web interface. It listens on loopback only and
// lets in requests that name it in their Host header (against DNS rebinding)
// and that carry this run's random token, first in the URL and from then on
// in a cookie. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::ui {

struct ListenAddress {
  std::string host;  // "127.0.0.1", "::1", ...: a loopback address to bind
  std::uint16_t port = 8650;
};

// "host:port" with a loopback host ("127.0.0.1", any 127.x.y.z, "localhost",
// "[::1]"); port 0 lets the system choose. The error says what is wrong.
[[nodiscard]] std::expected<ListenAddress, std::string> parse_listen_address(std::string_view text);

// 64 hex digits from the system's random source (256 bits).
[[nodiscard]] std::expected<std::string, std::string> new_token();

// Equal secrets, in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b);

// Whether a request's Host header names this interface: 127.0.0.1:PORT,
// localhost:PORT, [::1]:PORT or the bound host with the port.
bool host_allowed(std::string_view host_header, std::string_view bound_host, std::uint16_t port);

// The cookie that carries the token, one per port so that two interfaces on
// one machine keep theirs apart.
std::string cookie_name(std::uint16_t port);

// The value of cookie `name` in a Cookie header.
std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name);

// "http://127.0.0.1:8650", with brackets around an IPv6 host.
std::string origin(std::string_view host, std::uint16_t port);

}  // namespace vorn::ui
