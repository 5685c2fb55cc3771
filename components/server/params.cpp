/*
 * Reads typed values out of a JSON-RPC params object. Every reader goes through member(), so a
 * params value that is not an object reads as if no member were given, and optional readers then
 * return their fallback or nullopt. The required readers wrap the optional ones and turn "not
 * given" into a fault. Each fault message names the member in backticks.
 */
#include "params.hpp"

#include <algorithm>
#include <cctype>

namespace vorn::server {

namespace {

// The shared lookup: nullptr for a non-object params, an absent key or a JSON null, so callers
// treat all three cases alike.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string quoted(std::string_view key) { return "`" + std::string(key) + "`"; }

}  // namespace

std::expected<std::string, RpcFault> required_string(const Json& params, std::string_view key) {
  auto value = optional_string(params, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // A missing member and a null member both end here, with the same message.
  if (!*value) return std::unexpected(invalid_params(quoted(key) + " is required"));
  return std::move(**value);
}

std::expected<std::optional<std::string>, RpcFault> optional_string(const Json& params,
                                                                    std::string_view key) {
  const Json* value = member(params, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(invalid_params(quoted(key) + " must be a string"));
  return value->get<std::string>();
}

std::expected<std::optional<std::string>, RpcFault> optional_hash(const Json& params, std::string_view key) {
  const Json* value = member(params, key);
  if (value == nullptr) return std::nullopt;
  // A non-string value becomes empty text, which fails the hex test below and gets the same
  // message as a bad prefix.
  std::string text = value->is_string() ? value->get<std::string>() : std::string();
  const bool hex = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c));
  });
  if (!hex)
    return std::unexpected(invalid_params(quoted(key) + " must be a hash or a unique hex prefix of one"));
  // Lowercased so prefixes compare in one case: "ABC1" becomes "abc1".
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  return text;
}

std::expected<std::string, RpcFault> required_hash(const Json& params, std::string_view key) {
  auto value = optional_hash(params, key);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::unexpected(invalid_params(quoted(key) + " is required"));
  return std::move(**value);
}

std::expected<bool, RpcFault> optional_boolean(const Json& params, std::string_view key, bool fallback) {
  const Json* value = member(params, key);
  if (value == nullptr) return fallback;
  if (!value->is_boolean()) return std::unexpected(invalid_params(quoted(key) + " must be true or false"));
  return value->get<bool>();
}

std::expected<std::int64_t, RpcFault> optional_integer(const Json& params, std::string_view key,
                                                       std::int64_t fallback, std::int64_t min,
                                                       std::int64_t max) {
  const Json* value = member(params, key);
  if (value == nullptr) return fallback;
  const std::string range = " must be an integer from " + std::to_string(min) + " to " + std::to_string(max);
  if (!value->is_number_integer()) return std::unexpected(invalid_params(quoted(key) + range));
  // Unsigned JSON integers are compared as uint64 before the cast, so a value above max is
  // rejected rather than wrapped. With max 100, 250 fails the first test, while 50 passes both
  // tests.
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max) || static_cast<std::int64_t>(v) < min)
      return std::unexpected(invalid_params(quoted(key) + range));
    return static_cast<std::int64_t>(v);
  }
  // Negative values, and any others stored as signed, are range-checked directly.
  const auto v = value->get<std::int64_t>();
  if (v < min || v > max) return std::unexpected(invalid_params(quoted(key) + range));
  return v;
}

}  // namespace vorn::server
