/*
 * Turns a method, parameters and id into compact JSON-RPC request text, and reads response text
 * back in two stages: parse_response_envelope checks each member's presence and type and fills a
 * JsonRpcResponse, then response_result reduces that to the result value or an OpenRpcError. Every
 * envelope problem becomes a deserialization error with the same prefix through bad_envelope, and
 * type_of words the offending value so the message names what was found.
 */
#include "vorn/openrpc/envelope.hpp"

namespace vorn::openrpc {

namespace {

std::string type_of(const Json& v) {
  // Floats are tested first because is_number is also true for them: 1.5 gives "floating point
  // 1.5", -3 gives "integer -3", and a string gives "string".
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_number()) return "integer " + v.dump();
  return v.type_name();
}

std::unexpected<OpenRpcError> bad_envelope(const std::string& why) {
  return std::unexpected(OpenRpcError::deserialization("Failed to parse response: " + why));
}

}  // namespace

std::expected<std::string, OpenRpcError> encode_request(std::string_view method, const OrderedJson& params,
                                                        std::uint64_t id) {
  // OrderedJson keeps insertion order, so the keys come out as jsonrpc, method, params, id.
  OrderedJson request = OrderedJson::object();
  request["jsonrpc"] = "2.0";
  request["method"] = method;
  request["params"] = params;
  request["id"] = id;
  try {
    return request.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(OpenRpcError::serialization(e.what()));
  }
}

std::expected<JsonRpcResponse, OpenRpcError> parse_response_envelope(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return bad_envelope(parsed.error());
  Json root = std::move(*parsed);
  if (!root.is_object())
    return bad_envelope("invalid type: " + type_of(root) + ", expected a response object");

  JsonRpcResponse response;
  const auto jsonrpc = root.find("jsonrpc");
  if (jsonrpc == root.end()) return bad_envelope("missing field `jsonrpc`");
  if (!jsonrpc->is_string())
    return bad_envelope("invalid type for `jsonrpc`: " + type_of(*jsonrpc) + ", expected a string");
  response.jsonrpc = jsonrpc->get<std::string>();

  const auto id = root.find("id");
  if (id == root.end()) return bad_envelope("missing field `id`");
  // A negative or fractional id such as -1 or 1.0 fails here; a parsed non-negative integer like 7
  // is stored unsigned and passes.
  if (!id->is_number_unsigned())
    return bad_envelope("invalid type for `id`: " + type_of(*id) + ", expected u64");
  response.id = id->get<std::uint64_t>();

  // Moved, not copied: a result can hold thousands of records.
  if (const auto result = root.find("result"); result != root.end() && !result->is_null())
    response.result = std::move(*result);

  if (const auto error = root.find("error"); error != root.end() && !error->is_null()) {
    if (!error->is_object())
      return bad_envelope("invalid type for `error`: " + type_of(*error) + ", expected an object");
    JsonRpcError e;
    const auto code = error->find("code");
    if (code == error->end()) return bad_envelope("missing field `code`");
    const auto code_value = json_int64(*code);
    if (!code_value) return bad_envelope("invalid type for `code`: " + type_of(*code) + ", expected i64");
    e.code = *code_value;
    const auto message = error->find("message");
    if (message == error->end()) return bad_envelope("missing field `message`");
    if (!message->is_string())
      return bad_envelope("invalid type for `message`: " + type_of(*message) + ", expected a string");
    e.message = message->get<std::string>();
    if (const auto data = error->find("data"); data != error->end() && !data->is_null()) e.data = *data;
    response.error = std::move(e);
  }
  return response;
}

std::expected<Json, OpenRpcError> response_result(std::string_view text) {
  auto response = parse_response_envelope(text);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->error) {
    auto& e = *response->error;
    std::optional<std::string> data;
    // The replace handler turns invalid UTF-8 in data into replacement characters instead of
    // throwing, and -1 keeps the dump on one line.
    if (e.data) data = e.data->dump(-1, ' ', false, Json::error_handler_t::replace);
    return std::unexpected(OpenRpcError::rpc(e.code, std::move(e.message), std::move(data)));
  }
  // A result member that is null counts as absent, so {"jsonrpc":"2.0","result":null,"id":1} ends
  // here.
  if (!response->result) {
    return std::unexpected(OpenRpcError::invalid_response("Response contains neither result nor error"));
  }
  return std::move(*response->result);
}

}  // namespace vorn::openrpc
