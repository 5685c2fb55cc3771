#include "records.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "json_text.hpp"
#include "vorn/core/time.hpp"

namespace vorn::server {

std::string time_text(double julian_day) { return core::format_utc(julian_day); }

namespace {

// 9999-12-31T23:59:59Z in Unix seconds: the last time the calendar writes.
constexpr double kLastSecond = 253402300799.0;

void put_digits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

void append_time_json(std::string& out, double julian_day) {
  // Times from 1970 on, which is every check-in written here, are put
  // together digit by digit: formatting them through snprintf was a tenth of
  // a log page's cost. Earlier times and values out of range go the general
  // way, which clamps them.
  const double secs = core::unix_from_julian_day(julian_day);
  if (!(secs >= 0 && secs < kLastSecond)) {
    out.push_back('"');
    out.append(core::format_utc(julian_day));
    out.push_back('"');
    return;
  }
  const std::int64_t whole = std::llround(secs);
  const std::chrono::year_month_day date{std::chrono::sys_days(std::chrono::days(whole / 86400))};
  const auto of_day = static_cast<unsigned>(whole % 86400);
  char text[] = "\"YYYY-MM-DDThh:mm:ssZ\"";
  put_digits(text + 1, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put_digits(text + 6, static_cast<unsigned>(date.month()), 2);
  put_digits(text + 9, static_cast<unsigned>(date.day()), 2);
  put_digits(text + 12, of_day / 3600, 2);
  put_digits(text + 15, of_day / 60 % 60, 2);
  put_digits(text + 18, of_day % 60, 2);
  out.append(text, sizeof text - 1);
}

OrderedJson checkin_record(const core::repo::CheckinInfo& checkin) {
  OrderedJson out = OrderedJson::object();
  out["hash"] = checkin.hash;
  out["time"] = time_text(checkin.mtime);
  out["user"] = checkin.user;
  out["comment"] = checkin.comment;
  out["branch"] = checkin.branch;
  out["tags"] = checkin.tags;
  out["parents"] = checkin.parents;
  return out;
}

namespace {

void append_string_array(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_text(out, items[i]);
  }
  out.push_back(']');
}

}  // namespace

void append_checkin_record(std::string& out, const core::repo::CheckinInfo& checkin) {
  out.append(R"({"hash":)");
  append_json_text(out, checkin.hash);
  out.append(R"(,"time":)");
  append_time_json(out, checkin.mtime);
  out.append(R"(,"user":)");
  append_json_text(out, checkin.user);
  out.append(R"(,"comment":)");
  append_json_text(out, checkin.comment);
  out.append(R"(,"branch":)");
  append_json_text(out, checkin.branch);
  out.append(R"(,"tags":)");
  append_string_array(out, checkin.tags);
  out.append(R"(,"parents":)");
  append_string_array(out, checkin.parents);
  out.push_back('}');
}

std::string_view change_name(core::repo::Change change) {
  switch (change) {
    case core::repo::Change::Added: return "added";
    case core::repo::Change::Changed: return "changed";
    case core::repo::Change::Removed: return "removed";
  }
  return "changed";
}

std::string dump(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace vorn::server
