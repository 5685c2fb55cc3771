#include "records.hpp"

#include "vorn/core/time.hpp"

namespace vorn::server {

std::string time_text(double julian_day) { return core::format_utc(julian_day); }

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
