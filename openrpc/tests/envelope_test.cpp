/*
 * Tests request encoding, the error text forms, response envelope reading, the UTF-8 helpers, and
 * the JSON depth and integer rules, each as a table of cases checked in a loop.
 */
#include <gtest/gtest.h>

#include "vorn/openrpc/error.hpp"
#include "vorn/openrpc/tests/expect_outcome.hpp"
#include "vorn/openrpc/transport.hpp"

namespace vorn::openrpc {
namespace {

// Params with no members; they serialise as {}.
struct Empty {
  OrderedJson to_json() const { return OrderedJson::object(); }
};

// A result record with one required integer.
struct Count {
  std::int64_t n = 0;
  // Its error text reappears in the "result of another shape" case as the suffix after "Failed to
  // deserialize result: ".
  static std::expected<Count, std::string> from_json(const Json& v) {
    if (!v.is_object() || !v.contains("n") || !v["n"].is_number_integer())
      return std::unexpected("missing field `n`");
    return Count{v["n"].get<std::int64_t>()};
  }
};

TEST(EnvelopeTest, RequestIsCompactInFixedOrder) {
  // The id is given as 7; the text shows the member order jsonrpc, method, params, id, with no
  // spaces.
  JsonRpcRequest<Empty> request{"service.status", {}, 7};
  EXPECT_EQ(request.to_json_text().value(),
            R"({"jsonrpc":"2.0","method":"service.status","params":{},"id":7})");

  // A method name holding an invalid UTF-8 byte fails as Serialization instead of yielding text.
  auto bad = encode_request("bad\xff", OrderedJson::object(), 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), OpenRpcErrorKind::Serialization);
}

TEST(EnvelopeTest, ErrorTextForms) {
  struct Case {
    OpenRpcError error;
    const char* text;
  } cases[] = {
      {OpenRpcError::connection("c"), "Connection error: c"},
      {OpenRpcError::serialization("s"), "Serialization error: s"},
      {OpenRpcError::deserialization("d"), "Deserialization error: d"},
      {OpenRpcError::transport("t"), "Transport error: t"},
      {OpenRpcError::rpc(-7, "x", std::nullopt), "RPC error -7: x"},
      {OpenRpcError::rpc(-7, "x", R"({"a":1})"), R"(RPC error -7: x (data: {"a":1}))"},
      {OpenRpcError::timeout("slow"), "Timeout: slow"},
      {OpenRpcError::invalid_response("r"), "Invalid response: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(EnvelopeTest, ParseResponse) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads as Count{3}
    // Set where only the start of the text is fixed, because the rest is the JSON reader's own
    // message.
    bool prefix = false;
  } cases[] = {
      {"plain", R"({"jsonrpc":"2.0","result":{"n":3},"id":1})", nullptr},
      {"other id, other version, extra members", R"({"id":99,"jsonrpc":"1.0","result":{"n":3,"m":1},"x":[]})",
       nullptr},
      {"error wins over result",
       R"({"jsonrpc":"2.0","result":{"n":3},"error":{"code":-7,"message":"x"},"id":1})", "RPC error -7: x"},
      {"error with data", R"({"jsonrpc":"2.0","error":{"code":5,"message":"m","data":{"a":1},"z":0},"id":1})",
       R"(RPC error 5: m (data: {"a":1}))"},
      {"null data", R"({"jsonrpc":"2.0","error":{"code":5,"message":"m","data":null},"id":1})",
       "RPC error 5: m"},
      {"null result", R"({"jsonrpc":"2.0","result":null,"id":1})",
       "Invalid response: Response contains neither result nor error"},
      {"neither", R"({"jsonrpc":"2.0","id":1})",
       "Invalid response: Response contains neither result nor error"},
      {"empty", "", "Deserialization error: Failed to parse response: ", true},
      {"not json", "<html>", "Deserialization error: Failed to parse response: ", true},
      {"array", "[1]", "Deserialization error: Failed to parse response: ", true},
      {"no id", R"({"jsonrpc":"2.0","result":{"n":3}})",
       "Deserialization error: Failed to parse response: ", true},
      {"null id", R"({"jsonrpc":"2.0","result":{"n":3},"id":null})",
       "Deserialization error: Failed to parse response: ", true},
      {"negative id", R"({"jsonrpc":"2.0","result":{"n":3},"id":-1})",
       "Deserialization error: Failed to parse response: ", true},
      {"fractional id", R"({"jsonrpc":"2.0","result":{"n":3},"id":1.5})",
       "Deserialization error: Failed to parse response: ", true},
      {"no jsonrpc", R"({"result":{"n":3},"id":1})",
       "Deserialization error: Failed to parse response: ", true},
      {"error without message", R"({"jsonrpc":"2.0","error":{"code":1},"id":1})",
       "Deserialization error: Failed to parse response: ", true},
      {"error code fractional", R"({"jsonrpc":"2.0","error":{"code":1.5,"message":"m"},"id":1})",
       "Deserialization error: Failed to parse response: ", true},
      {"result of another shape", R"({"jsonrpc":"2.0","result":[],"id":1})",
       "Deserialization error: Failed to deserialize result: missing field `n`"},
  };
  // The table shows that id and jsonrpc must be present but are not compared with the request, and
  // that id must be a non-negative integer. An error member wins over result, a null result counts
  // as absent, and data is shown only when it is not null.
  for (const auto& c : cases) {
    auto r = parse_rpc_response<Count>(c.text);
    EXPECT_TRUE(outcome_is(r, c.error, c.prefix)) << c.name;
    // The value is checked only on success; every successful case expects n == 3.
    if (r) {
      EXPECT_EQ(r->n, 3) << c.name;
    }
  }
}

TEST(Utf8Test, StrictAndLossy) {
  struct Case {
    std::string bytes;
    const char* error;  // nullptr when valid
    std::string lossy;
  } cases[] = {
      {"plain", nullptr, "plain"},
      {"\xC3\xA9t\xC3\xA9", nullptr, "\xC3\xA9t\xC3\xA9"},
      {"ab\xFF"
       "cd",
       "invalid utf-8 sequence of 1 bytes from index 2",
       "ab\xEF\xBF\xBD"
       "cd"},
      {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1", "a\xEF\xBF\xBD"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto error = utf8_error(c.bytes);
    if (c.error == nullptr) {
      EXPECT_FALSE(error) << c.bytes;
    } else {
      // The error names the byte index where the bad sequence starts, e.g. index 2 for "ab\xFF"
      // "cd".
      EXPECT_EQ(error, c.error);
    }
    // Valid input comes back unchanged from the lossy form; each invalid case expects its own
    // replaced text.
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(JsonReading, NestingIsBoundedWhereverItIs) {
  // nest(d) is d opening brackets followed by d closing ones.
  const auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"at the limit", nest(kMaxJsonDepth), nullptr},
      {"one past the limit", nest(kMaxJsonDepth + 1), "nesting deeper than 256 levels at byte 256"},
      {"objects count too", std::string(300, '{').replace(1, 0, R"("a":)"), "nesting deeper than 256 levels"},
      {"100,000 levels", nest(100'000), "nesting deeper than 256 levels at byte 256"},
      {"brackets in strings are text", "[\"" + std::string(1000, '[') + "\\\"\"]", nullptr},
      {"an escaped quote does not end the string", R"(["\"[[[[", 1])", nullptr},
      {"unbalanced closers do not hide depth", "]]]]" + nest(300), "nesting deeper than 256 levels"},
  };
  // The "objects count too" case puts `"a":` after the first '{', so objects are counted the same
  // way as arrays. The string cases show that brackets inside strings, even after an escaped
  // quote, are not counted.
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    }
  }
  // What the launcher reads from a process manager: a clean deserialization error.
  auto deep = parse_rpc_response<Json>(R"({"jsonrpc":"2.0","id":1,"result":)" + nest(200'000) + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(),
            "Deserialization error: Failed to parse response: nesting deeper than 256 levels at byte 288");
}

TEST(JsonReading, IntegersAreStrict) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  // Both int64 limits are accepted and one past INT64_MAX is not. 1.0 and 1e3 are rejected because
  // they parse as floating point, and strings, booleans and null are rejected by type.
  for (const auto& c : cases) EXPECT_EQ(json_int64(Json::parse(c.text)), c.value) << c.text;
}

}  // namespace
}  // namespace vorn::openrpc
