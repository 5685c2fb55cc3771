// Error pages: plain, with the right status, and a way back.
#include "web/pages.hpp"

namespace vorn::ui {
namespace {

// Reason phrase for the statuses these pages use; any other status, 500 included, reads Internal
// Server Error.
const char* reason(unsigned status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Too Large";
    case 502: return "Bad Gateway";
    default: return "Internal Server Error";
  }
}

}  // namespace

// Scans every pair, so a repeated parameter yields its last value, and nullopt only when the name
// never appears. Example: ?a=1&a=2 gives "2".
std::optional<std::string> PageContext::param(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : query)
    if (k == name) out = v;
  return out;
}

Response html_page(std::string_view name, Data& data, const Frame& frame) {
  Response r;
  r.body = render_page(name, data, frame);
  // A frame asking for the script makes a ScriptPage, which finish gives a policy allowing that
  // one script; every other page gets the script-free policy.
  r.kind = frame.script ? Kind::ScriptPage : Kind::Page;
  return r;
}

Response error_page(unsigned status, std::string message, std::string retry) {
  Data d;
  d.set("status", Data(std::to_string(status)));
  d.set("reason", Data(reason(status)));
  d.set("message", Data(std::move(message)));
  put(d, "retry", std::move(retry));
  // The title joins status and reason; for example, 404 gives "404 Not Found".
  auto r = html_page("error", d, Frame{std::to_string(status) + " " + reason(status)});
  r.status = status;
  return r;
}

Response forbidden_page(std::string message) {
  Data d;
  d.set("status", Data("403"));
  d.set("reason", Data(reason(403)));
  d.set("message", Data(std::move(message)));
  d.set("hint", Data("Open the address that `vorn_caldrex_ui --url` prints (`make run` shows it too): "
                     "it carries the access token of this run."));
  // Same error template as error_page, plus a hint, and no retry link.
  auto r = html_page("error", d, Frame{"403 Forbidden"});
  r.status = 403;
  return r;
}

// Corrupt and Internal fall through to 500; only Unavailable carries the target as a retry link,
// since the server may come back.
Response source_error_page(const SourceError& error, const std::string& target) {
  switch (error.kind) {
    case SourceErrorKind::NotFound: return error_page(404, error.message);
    case SourceErrorKind::BadRequest: return error_page(400, error.message);
    case SourceErrorKind::Unavailable:
      return error_page(502, "The repository server does not answer (" + error.message + ").", target);
    case SourceErrorKind::TooLarge: return error_page(413, error.message);
    case SourceErrorKind::Corrupt:
    case SourceErrorKind::Internal: break;
  }
  return error_page(500, error.message);
}

}  // namespace vorn::ui
