// App: the web interface without its transport. It maps a request target to
// one page kind, asks the Source for the records that page needs and answers
// with the rendered page, a raw file, a static file or an error page. The
// HTTP layer (web/http_server.hpp) adds access control, the security headers,
// compression and the 304 answers.
//
// Run handle() from one thread at a time (the templates are shared).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "web/source.hpp"

namespace vorn::ui {

struct Request {
  std::string method;  // "GET" or "HEAD"
  std::string target;  // origin form, token already removed
  std::string if_none_match;
};

enum class Caching : std::uint8_t {
  NoStore,     // changes with the repository: not kept
  Revalidate,  // kept, checked with its ETag (from the body) on every use
  Immutable,   // named by full hashes: kept for a year
  Settled,     // named by a full hash but still growing (a check-in gains
               // children and tags): kept a short while, then revalidated
};

enum class Kind : std::uint8_t {
  Page,        // HTML of ours: the strict page policy
  ScriptPage,  // the same, allowing our own script
  Raw,         // bytes from a repository: sandboxed
  Static,      // our stylesheet and script
};

struct Response {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  Caching caching = Caching::NoStore;
  std::string etag;  // set by the app for Immutable answers, quoted
  Kind kind = Kind::Page;
  std::vector<std::pair<std::string, std::string>> headers;
};

class App {
 public:
  explicit App(Source& source) : source_(source) {}

  asio::awaitable<Response> handle(Request request);

 private:
  Source& source_;
};

}  // namespace vorn::ui
