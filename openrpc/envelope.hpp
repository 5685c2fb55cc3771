// The JSON-RPC 2.0 envelopes of the client side: writing a request, reading a
// response into a typed result or an OpenRpcError. Pure functions; thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/openrpc/error.hpp"
#include "vorn/openrpc/json.hpp"

namespace vorn::openrpc {

// A parameter record writes itself as a JSON value with its keys in order.
template <typename P>
concept ParamsRecord = requires(const P& p) {
  { p.to_json() } -> std::convertible_to<OrderedJson>;
};

// How a result record is read from the `result` member: R::from_json, which
// describes the first problem found. Json itself reads as is.
template <typename R>
struct ResultReader {
  static std::expected<R, std::string> read(const Json& value) { return R::from_json(value); }
};
template <>
struct ResultReader<Json> {
  static std::expected<Json, std::string> read(const Json& value) { return value; }
};

struct JsonRpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;  // absent also when the member is null
};

struct JsonRpcResponse {
  std::string jsonrpc;         // read, not compared with "2.0"
  std::optional<Json> result;  // absent also when the member is null
  std::optional<JsonRpcError> error;
  std::uint64_t id = 0;  // read, not compared with the request's
};

// {"jsonrpc":"2.0","method":...,"params":...,"id":N} with no whitespace.
// Serialization when a text in it is not valid UTF-8.
[[nodiscard]] std::expected<std::string, OpenRpcError> encode_request(std::string_view method,
                                                                      const OrderedJson& params,
                                                                      std::uint64_t id);

template <ParamsRecord P>
struct JsonRpcRequest {
  std::string method;
  P params;
  std::uint64_t id = 0;

  [[nodiscard]] std::expected<std::string, OpenRpcError> to_json_text() const {
    return encode_request(method, params.to_json(), id);
  }
};

// Reads a response envelope. Deserialization "Failed to parse response: ..."
// when the text is no JSON (or nests too deep), a member has the wrong type,
// or jsonrpc/id is missing.
[[nodiscard]] std::expected<JsonRpcResponse, OpenRpcError> parse_response_envelope(std::string_view text);

// The `result` of a response: Rpc when it carries an error member (an error
// wins over a result), InvalidResponse when it carries neither.
[[nodiscard]] std::expected<Json, OpenRpcError> response_result(std::string_view text);

// The result of a response read as R; Deserialization "Failed to deserialize
// result: ..." when it does not fit.
template <typename R>
[[nodiscard]] std::expected<R, OpenRpcError> parse_rpc_response(std::string_view text) {
  auto result = response_result(text);
  if (!result) return std::unexpected(std::move(result.error()));
  auto value = ResultReader<R>::read(*result);
  if (!value) {
    return std::unexpected(OpenRpcError::deserialization("Failed to deserialize result: " + value.error()));
  }
  return std::move(*value);
}

}  // namespace vorn::openrpc
