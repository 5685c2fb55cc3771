#include "vorn/core/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vorn::core {
namespace {

TEST(TimeTest, FormatUtc) {
  struct Case {
    double jd;
    const char* text;
  };
  const Case cases[] = {
      {2440587.5, "1970-01-01T00:00:00Z"},
      {2451544.5, "2000-01-01T00:00:00Z"},
      {2451604.5, "2000-03-01T00:00:00Z"},  // after a leap day of a year divisible by 400
      {2415079.5, "1900-03-01T00:00:00Z"},  // 1900 had no leap day
      {2460000.0, "2023-02-24T12:00:00Z"},
      {julian_day_from_unix(1700000000.0), "2023-11-14T22:13:20Z"},
      {julian_day_from_unix(1700000000.4), "2023-11-14T22:13:20Z"},
      {julian_day_from_unix(1700000000.6), "2023-11-14T22:13:21Z"},
      {julian_day_from_unix(-1.0), "1969-12-31T23:59:59Z"},
      {1721425.5, "0001-01-01T00:00:00Z"},
      {1721425.4, "0001-01-01T00:00:00Z"},  // clamped, never year 0
      {0.0, "0001-01-01T00:00:00Z"},
      {-1e300, "0001-01-01T00:00:00Z"},
      {std::numeric_limits<double>::quiet_NaN(), "0001-01-01T00:00:00Z"},
      {julian_day_from_unix(253402300799.0), "9999-12-31T23:59:59Z"},
      {5373484.5, "9999-12-31T23:59:59Z"},  // 10000-01-01, clamped
      {std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc(c.jd), c.text) << c.jd;
}

TEST(TimeTest, ManifestTime) {
  using namespace std::chrono;
  const system_clock::time_point t{milliseconds(1700000000123)};
  const ManifestTime m = manifest_time(t);
  EXPECT_EQ(m.timestamp, "2023-11-14T22:13:20.123");
  // The Julian day of the whole second, exactly as the index has always stored it.
  EXPECT_EQ(m.julian_day, 1700000000.0 / 86400.0 + 2440587.5);
  EXPECT_EQ(format_utc(m.julian_day), "2023-11-14T22:13:20Z");
  EXPECT_NEAR(unix_from_julian_day(m.julian_day), 1700000000.0, 1e-4);
}

}  // namespace
}  // namespace vorn::core
