// Time as the repository stores it: the index keeps Julian days (days since
// noon UTC, 24 November 4714 BC, proleptic Gregorian), manifests and every
// user-facing text keep UTC calendar time. One conversion for all, so an
// epoch constant lives in one place. Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::core {

// The Julian day of the Unix epoch, 1970-01-01T00:00:00Z.
inline constexpr double kUnixEpochJulianDay = 2440587.5;

// Seconds since the Unix epoch (fractions kept) as a Julian day.
double julian_day_from_unix(double secs);
// The inverse: seconds since the Unix epoch.
double unix_from_julian_day(double jd);

// "YYYY-MM-DDTHH:MM:SSZ" for a Julian day, rounded to the nearest second.
// Times before 0001-01-01T00:00:00Z or after 9999-12-31T23:59:59Z are clamped
// to those ends (a NaN reads as the earliest), so no text ever shows a year
// outside four digits or a negative year.
std::string format_utc(double jd);
// The same text appended to `out`, with no allocation of its own: a page of
// check-ins formats fifty of them.
void append_utc(std::string& out, double jd);

// A moment as the D card of a manifest writes it, "YYYY-MM-DDTHH:MM:SS.mmm"
// (UTC, milliseconds truncated), and its whole second as a Julian day.
struct ManifestTime {
  std::string timestamp;
  double julian_day = 0;
};
ManifestTime manifest_time(std::chrono::system_clock::time_point when);

}  // namespace vorn::core
