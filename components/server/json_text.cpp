#include "json_text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "vorn/openrpc/transport.hpp"
#include "vorn/support/pages.hpp"

namespace vorn::server {

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The bytes of 8 that are below 0x20, '"' or '\\', as their high bits. Each
// test is exact up to its first match (a borrow only starts at a byte that
// matches), so the lowest bit set marks the first byte that needs an
// escape; bytes from 0x80 up never match.
static_assert(std::endian::native == std::endian::little, "the lowest bit is the first byte");
inline std::uint64_t escape_bits(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighBits;
  return below_space | zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
}

bool valid_utf8(std::string_view bytes, bool allow_nul) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Plain ASCII without NUL, eight bytes at a time.
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t kOnes = 0x0101010101010101ull;
      if ((w & kHighBits) == 0 && (allow_nul || ((w - kOnes) & ~w & kHighBits) == 0)) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c == 0 && !allow_nul) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace

bool is_text(std::string_view bytes) { return valid_utf8(bytes, false); }
bool is_utf8(std::string_view bytes) { return valid_utf8(bytes, true); }

void append_json_text(std::string& out, std::string_view bytes) {
  if (is_utf8(bytes)) return append_json_string(out, bytes);
  append_json_string(out, openrpc::utf8_lossy(bytes));
}

void append_json_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the worst case (every byte a \u escape) is only address space:
  // the large buffers are mapped on demand, so only what is written is ever
  // touched, and the text is escaped in one pass with no zero-fill or regrowth.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + utf8.size() * 6 + 2, [&](char* buffer, std::size_t) {
    char* dst = buffer + start;
    // Source text has a few escapes per line: an eighth more covers it.
    support::prefault(dst, utf8.size() + utf8.size() / 8);
    *dst++ = '"';
    const char* p = utf8.data();
    const char* end = p + utf8.size();
    while (p < end) {
      // Eight bytes copied and tested at a time, in one pass: source text
      // has an escape on every line, so a run is too short for a call to
      // pay. The buffer has room for far more than eight bytes past any
      // point the output can reach here.
      while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        std::memcpy(dst, &w, 8);
        const std::uint64_t hits = escape_bits(w);
        if (hits == 0) {
          p += 8;
          dst += 8;
          continue;
        }
        const auto skip = static_cast<std::size_t>(std::countr_zero(hits) / 8);
        p += skip;
        dst += skip;
        break;
      }
      while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == '"' || c == '\\') break;
        *dst++ = *p++;
      }
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p++);
      *dst++ = '\\';
      switch (c) {
        case '"': *dst++ = '"'; break;
        case '\\': *dst++ = '\\'; break;
        case '\n': *dst++ = 'n'; break;
        case '\t': *dst++ = 't'; break;
        case '\r': *dst++ = 'r'; break;
        case '\b': *dst++ = 'b'; break;
        case '\f': *dst++ = 'f'; break;
        default:
          *dst++ = 'u';
          *dst++ = '0';
          *dst++ = '0';
          *dst++ = kHex[c >> 4];
          *dst++ = kHex[c & 0xF];
      }
    }
    *dst++ = '"';
    return static_cast<std::size_t>(dst - buffer);
  });
}

void append_base64_string(std::string& out, std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t start = out.size();
  const std::size_t n = bytes.size();
  const std::size_t length = (n + 2) / 3 * 4 + 2;
  // A little room past the end for whatever closes the answer.
  out.reserve(start + length + 64);
  out.resize_and_overwrite(start + length, [&](char* buffer, std::size_t) {
    char* dst = buffer + start;
    support::prefault(dst, length);
    *dst++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
      const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
      *dst++ = kAlphabet[v >> 18];
      *dst++ = kAlphabet[(v >> 12) & 63];
      *dst++ = kAlphabet[(v >> 6) & 63];
      *dst++ = kAlphabet[v & 63];
    }
    if (i < n) {
      std::uint32_t v = std::uint32_t{p[i]} << 16;
      if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
      *dst++ = kAlphabet[v >> 18];
      *dst++ = kAlphabet[(v >> 12) & 63];
      *dst++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
      *dst++ = '=';
    }
    *dst = '"';
    return start + length;
  });
}

}  // namespace vorn::server
