/*
 * Reads JSON text defensively. parse_json first scans the raw bytes for bracket depth and only
 * then hands them to nlohmann's parser, turning its exceptions into error strings. json_int64
 * accepts only integer values that fit in int64.
 */
#include "vorn/openrpc/json.hpp"

#include <limits>

namespace vorn::openrpc {

namespace {

// Where the brackets outside strings first nest deeper than kMaxJsonDepth.
// Malformed text is left for the reader to describe.
std::optional<std::size_t> too_deep_at(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        // This is the index of the bracket that makes depth 257; for 257 '[' in a row it is byte
        // 256.
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        // Depth never drops below 0, so leading closers such as "]]]]" cannot offset later
        // nesting.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<Json, std::string> parse_json(std::string_view text) {
  if (auto at = too_deep_at(text)) {
    return std::unexpected("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at byte " +
                           std::to_string(*at));
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<std::int64_t> json_int64(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Example: 9223372036854775808 is stored as unsigned and exceeds INT64_MAX, so it is rejected.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace vorn::openrpc
