// Reading JSON text from another program: the one entry point every reader
// here goes through, so hostile input meets the same limits everywhere, and
// the one strict reader of integers. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::openrpc {

using Json = nlohmann::json;                 // what responses are read into
using OrderedJson = nlohmann::ordered_json;  // what requests are written from: keeps key order

// Deeper than any record exchanged here, far shallower than what would
// exhaust a thread's stack when the value is copied, printed or freed.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses `text` as one JSON value. The error is the reader's message, or
// "nesting deeper than 256 levels at byte N" for arrays and objects nested
// deeper than kMaxJsonDepth (checked before anything is built). Never throws.
[[nodiscard]] std::expected<Json, std::string> parse_json(std::string_view text);

// The value as a signed 64-bit integer when it is a JSON integer (no
// fraction, no exponent) within that range; nullopt otherwise.
std::optional<std::int64_t> json_int64(const Json& value);

}  // namespace vorn::openrpc
