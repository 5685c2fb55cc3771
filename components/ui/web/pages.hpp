// The page kinds of the web interface, one source file each under pages/.
// Each asks the Source for plain records, turns them into template data and
// renders its template; the router in app.cpp picks one per request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "web/app.hpp"
#include "web/render.hpp"
#include "web/source.hpp"

namespace vorn::ui {

struct PageContext {
  Source& source;
  std::string target;                                      // the request target, for "try again"
  std::string repo;                                        // empty on the repository list
  std::string checkin;                                     // from the path, where the page kind has one
  std::string path;                                        // file or folder path within a check-in
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::time_t now = 0;

  // The last value of query parameter `name`, if given.
  std::optional<std::string> param(std::string_view name) const;
};

asio::awaitable<Response> repositories_page(const PageContext& ctx);
asio::awaitable<Response> home_page(const PageContext& ctx);
asio::awaitable<Response> timeline_page(const PageContext& ctx);
asio::awaitable<Response> checkin_page(const PageContext& ctx);
asio::awaitable<Response> tree_page(const PageContext& ctx);
asio::awaitable<Response> file_page(const PageContext& ctx);
// The file's bytes, sandboxed; `download` adds Content-Disposition: attachment.
asio::awaitable<Response> raw_file(const PageContext& ctx, bool download);
asio::awaitable<Response> history_page(const PageContext& ctx);
asio::awaitable<Response> compare_page(const PageContext& ctx);

// A plain error page; `retry` (a URL) when trying again later may help.
Response error_page(unsigned status, std::string message, std::string retry = {});
// The page for a failed Source call: 404, 400, 502 (server down) or 500.
Response source_error_page(const SourceError& error, const std::string& target);
// The page shown without a valid access token.
Response forbidden_page(std::string message);
Response html_page(std::string_view name, Data& data, const Frame& frame);

}  // namespace vorn::ui
