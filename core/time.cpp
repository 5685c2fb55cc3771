/*
 * Converts between Unix seconds and Julian days and formats moments as UTC calendar text. Both
 * formatters go through civil_from_unix, which uses only integer arithmetic on whole 64-bit
 * seconds. append_utc first clamps the Julian day to the four-digit year range and rounds it to
 * the nearest second. manifest_time floors its time point to the second and prints the
 * milliseconds separately. No state is shared.
 */
#include "vorn/core/time.hpp"

#include <cmath>
#include <cstdio>

namespace vorn::core {

namespace {

constexpr double kSecondsPerDay = 86400.0;
// 0001-01-01T00:00:00Z and 9999-12-31T23:59:59Z in Unix seconds.
constexpr std::int64_t kEarliest = -62135596800;
constexpr std::int64_t kLatest = 253402300799;

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days), so that dates outside what time_t and gmtime handle on
// some platforms still come out right.
Civil civil_from_unix(std::int64_t secs) {
  // Division truncates toward zero, so for negative input the remainder is moved into 0..86399
  // with one day taken off: -1 gives day -1 and 86399 s, that is 1969-12-31T23:59:59.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Shifts the count to start at 0000-03-01, so each computed year runs from March to February and
  // any leap day falls at its end.
  days += 719468;
  // Floor division, so that days before the shifted origin fall in era -1 rather than era 0.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the following civil year in the March-based count.
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

}  // namespace

double julian_day_from_unix(double secs) { return secs / kSecondsPerDay + kUnixEpochJulianDay; }

double unix_from_julian_day(double jd) { return (jd - kUnixEpochJulianDay) * kSecondsPerDay; }

void append_utc(std::string& out, double jd) {
  const double secs = unix_from_julian_day(jd);
  std::int64_t whole = kEarliest;
  // A NaN, and anything at or below the earliest second, keeps kEarliest. Values in range are
  // rounded to the nearest second: 1700000000.6 becomes 1700000001.
  if (!std::isnan(secs)) {
    if (secs >= static_cast<double>(kLatest)) {
      whole = kLatest;
    } else if (secs > static_cast<double>(kEarliest)) {
      whole = std::llround(secs);
    }
  }
  const Civil c = civil_from_unix(whole);
  // Written digit by digit: snprintf was a tenth of a log page's cost. The
  // clamp keeps the year within four digits.
  char text[] = "YYYY-MM-DDThh:mm:ssZ";
  const auto put = [&text](std::size_t at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(0, static_cast<unsigned>(c.year), 4);
  put(5, c.month, 2);
  put(8, c.day, 2);
  put(11, c.hour, 2);
  put(14, c.minute, 2);
  put(17, c.second, 2);
  // Leaves out the terminating NUL: exactly 20 characters are appended.
  out.append(text, sizeof text - 1);
}

std::string format_utc(double jd) {
  std::string text;
  append_utc(text, jd);
  return text;
}

ManifestTime manifest_time(std::chrono::system_clock::time_point when) {
  // A floor rather than truncation, so a moment before the epoch still gets milliseconds in
  // 0..999: -0.5 s becomes -1 s and 500 ms.
  const auto secs = std::chrono::floor<std::chrono::seconds>(when);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - secs).count();
  const std::int64_t whole = secs.time_since_epoch().count();
  const Civil c = civil_from_unix(whole);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second, static_cast<int>(ms));
  // The Julian day is of the whole second only; the milliseconds appear only in the text.
  return {text, julian_day_from_unix(static_cast<double>(whole))};
}

}  // namespace vorn::core
