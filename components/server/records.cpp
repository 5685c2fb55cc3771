/*
 * Turns the store's check-in values into the server's JSON in two ways that must agree byte for
 * byte. checkin_record builds an OrderedJson object, and dump serialises it; append_checkin_record
 * writes the same text straight into a string. Both write the same keys in the same order, and
 * times go through the core UTC formatter in both paths. A field added or reordered in one path
 * has to be mirrored in the other, because the tests compare dump(checkin_record(c)) with the
 * direct text. change_name gives the word used for a file's change.
 */
#include "records.hpp"

#include "json_text.hpp"
#include "vorn/core/time.hpp"

namespace vorn::server {

std::string time_text(double julian_day) { return core::format_utc(julian_day); }

// The quotes are written around the formatter's digits with no escaping, because UTC text of that
// shape never holds a quote, backslash or control byte.
void append_time_json(std::string& out, double julian_day) {
  out.push_back('"');
  core::append_utc(out, julian_day);
  out.push_back('"');
}

OrderedJson checkin_record(const core::repo::CheckinInfo& checkin) {
  // OrderedJson keeps keys in insertion order, so this order is the order of the direct writer
  // below.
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

// An empty vector gives "[]", as the library writes an empty array.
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
  // The raw literals hold each key with its leading comma, so the object has no trailing comma and
  // needs no check for the first field.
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
  // Reached only for a value outside the three enumerators, such as an integer cast to Change; it
  // is reported as "changed".
  return "changed";
}

std::string dump(const OrderedJson& value) {
  // An indent of -1 gives compact text on one line, and ensure_ascii false keeps valid UTF-8 as
  // raw bytes. The replace handler turns invalid bytes into U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace vorn::server
