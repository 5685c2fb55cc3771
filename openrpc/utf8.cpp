/*
 * Validates UTF-8 with one scanner, find_utf8_fault, which classifies each lead byte and checks
 * the continuation bytes after it. The second byte has narrowed ranges that reject overlong forms,
 * surrogates and code points above U+10FFFF. utf8_error reports the first fault. utf8_lossy
 * replaces each fault with U+FFFD. utf8_env passes environment values through utf8_error.
 */
#include "vorn/openrpc/utf8.hpp"

#include <cstdlib>

namespace vorn::openrpc {

namespace {

struct Utf8Fault {
  // Index where the faulty sequence starts; every byte before it is valid.
  std::size_t valid_up_to;
  std::size_t length;  // bytes of the invalid sequence; 0 when the input ends inside one
};

// The first invalid sequence at or after `from`, if any.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // E0 raises lo to A0, so E0 80 80 fails at its second byte with fault {i, 1}.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes 80 to BF are each a one-byte fault.
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return Utf8Fault{i, 0};
      const auto c = static_cast<unsigned char>(s[i + k]);
      const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      // The length counts the lead and the good continuations before the bad byte: E2 82 41 gives
      // length 2, so 41 is scanned again as ASCII.
      if (!ok) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto fault = find_utf8_fault(bytes, 0);
  if (!fault) return std::nullopt;
  if (fault->length == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->valid_up_to);
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (auto fault = find_utf8_fault(bytes, i)) {
    out.append(bytes.substr(i, fault->valid_up_to - i));
    // The UTF-8 encoding of U+FFFD.
    out += "\xEF\xBF\xBD";
    if (fault->length == 0) return out;  // the input ended inside the sequence
    // Resume after the faulty bytes: a fault {3, 2} resumes at index 5.
    i = fault->valid_up_to + fault->length;
  }
  out.append(bytes.substr(i));
  return out;
}

std::optional<std::string> utf8_env(const char* name) {
  const char* value = std::getenv(name);
  // A null from getenv means the variable is unset.
  if (value == nullptr || utf8_error(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace vorn::openrpc
