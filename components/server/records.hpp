// The JSON records of the server's answers, built from the store's plain
// values: a check-in, a file of a check-in, a branch, a tag, a file's change.
// Times are UTC text "YYYY-MM-DDTHH:MM:SSZ", clamped to the calendar's years
// 0001..9999. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "vorn/core/repo/history.hpp"
#include "vorn/openrpc/transport.hpp"

namespace vorn::server {

using openrpc::OrderedJson;

// A stored time (Julian day) as UTC text.
std::string time_text(double julian_day);
// Appends time_text(julian_day) as a JSON string.
void append_time_json(std::string& out, double julian_day);

// {"hash","time","user","comment","branch","tags","parents"}
OrderedJson checkin_record(const core::repo::CheckinInfo& checkin);
// Appends the text of dump(checkin_record(checkin)), written directly: a
// page of fifty records costs a tenth of building and dumping them.
void append_checkin_record(std::string& out, const core::repo::CheckinInfo& checkin);

std::string_view change_name(core::repo::Change change);

// The result's JSON text; invalid UTF-8 from a repository becomes U+FFFD.
std::string dump(const OrderedJson& value);

}  // namespace vorn::server
