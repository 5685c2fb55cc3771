// The server's direct JSON writing, read back by a real JSON parser: what
// it escapes must come back byte for byte, and what it calls text must be
// exactly valid UTF-8.
#include "json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <vector>

#include "records.hpp"
#include "vorn/openrpc/transport.hpp"

namespace vorn::server {
namespace {

using openrpc::Json;

TEST(JsonText, EscapedStringsReadBackUnchanged) {
  const std::string cases[] = {
      "",
      "plain ascii text longer than one block of eight",
      "\"quoted\" at the start and \\ backslash",
      "1234567\"",   // a quote as the last byte of a block
      "12345678\\",  // a backslash first in the second block
      std::string("nul \0 inside", 12),
      "tab\tnew\nline\rcarriage\x01\x1f\x7f del",
      "h\xc3\xa9llo w\xc3\xb6rld \xe2\x82\xac \xf0\x9f\x98\x80 and a long tail after the emoji",
      std::string(1000, 'x') + "\"" + std::string(7, 'y') + "\n",
      // Escapes at every place in a block, alone and side by side.
      [] {
        std::string s;
        for (int i = 0; i < 80; ++i) {
          for (int j = 0; j < i % 11; ++j) s += i % 3 == 0 ? "\xc3\xa9" : "a";
          s += "\"\\\n\x1f"[i % 4];
        }
        return s;
      }(),
  };
  for (const auto& c : cases) {
    std::string out = "[";
    append_json_string(out, c);
    out += "]";
    const Json parsed = Json::parse(out);
    EXPECT_EQ(parsed[0].get<std::string>(), c) << out;
  }
}

TEST(JsonText, TextIsValidUtf8WithoutNul) {
  struct Case {
    std::string bytes;
    bool text;
    bool utf8;
  };
  const Case cases[] = {
      {"", true, true},
      {"abcdefghijklmnop", true, true},
      {std::string("abcdefg\0hij", 11), false, true},
      {"caf\xc3\xa9", true, true},
      {"\xf0\x9f\x98\x80", true, true},
      {"\xc3", false, false},              // cut short
      {"abc\xe2\x82", false, false},       // cut short at the end
      {"\xc0\x80", false, false},          // overlong NUL
      {"\xe0\x80\xaf", false, false},      // overlong slash
      {"\xed\xa0\x80", false, false},      // a surrogate
      {"\xf4\x90\x80\x80", false, false},  // past U+10FFFF
      {"\x80 continuation first", false, false},
      {"\xff\xfe", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_text(c.bytes), c.text) << Json(openrpc::utf8_lossy(c.bytes)).dump();
    EXPECT_EQ(is_utf8(c.bytes), c.utf8) << Json(openrpc::utf8_lossy(c.bytes)).dump();
  }
}

TEST(JsonText, InvalidUtf8IsReplaced) {
  std::string out;
  append_json_text(out,
                   "a\xff"
                   "b");
  EXPECT_EQ(Json::parse(out).get<std::string>(),
            "a\xef\xbf\xbd"
            "b");
}

TEST(JsonText, Base64AsTheStandardGivesIt) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, encoded] : cases) {
    std::string out;
    append_base64_string(out, bytes);
    EXPECT_EQ(out, "\"" + encoded + "\"");
  }
}

// The records written directly must be the very text the JSON library
// writes for them, invalid UTF-8 and control characters included.
TEST(JsonText, CheckinRecordsMatchTheLibrarysText) {
  const std::vector<core::repo::CheckinInfo> cases = {
      {"ab12", 1, 2460000.5, "alice", "plain", "trunk", {}, {}},
      {"cd34",
       2,
       2460000.25,
       "b\xc3\xa9",
       "quote \" slash \\ nl\n tab\t \x01\x1f\x7f",
       "dev",
       {"v1", "v2"},
       {"p1"}},
      {"ef56",
       3,
       0,
       "bad \xff\xfe",
       "cut \xe2\x82 and \xc0\xaf overlong \xed\xa0\x80 surrogate",
       "b\x80r",
       {"t\xf0"},
       {"p1", "p2"}},
  };
  for (const auto& c : cases) {
    std::string direct;
    append_checkin_record(direct, c);
    EXPECT_EQ(direct, dump(checkin_record(c)));
  }
}

// Times written digit by digit must read as the general formatter writes
// them: rounding to the second, day and year boundaries, leap days, and the
// values it clamps.
TEST(JsonText, TimesMatchTheGeneralFormatter) {
  constexpr double kEpoch = 2440587.5;  // 1970-01-01T00:00:00Z
  constexpr double kSecond = 1.0 / 86400;
  std::vector<double> days = {
      kEpoch,
      kEpoch - kSecond,
      kEpoch - kSecond / 4,
      kEpoch + 0.49 * kSecond,
      kEpoch + 0.51 * kSecond,
      2451603.5,  // 2000-02-29
      2460369.5 - kSecond / 3,
      2460000.25,
      2460310.5 - 0.4 * kSecond,  // rounds up into a new year
      5373484.5 - kSecond,        // 9999-12-31T23:59:59Z
      5373484.5 - kSecond / 2,
      5373484.5,
      1e12,
      0,
      -1e12,
      std::nan(""),
      std::numeric_limits<double>::infinity(),
  };
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> any_day(2440000.0, 5373500.0);
  for (int i = 0; i < 2000; ++i) days.push_back(any_day(random));
  for (double jd : days) {
    std::string out;
    append_time_json(out, jd);
    EXPECT_EQ(out, "\"" + time_text(jd) + "\"") << std::setprecision(17) << jd;
  }
}

}  // namespace
}  // namespace vorn::server
