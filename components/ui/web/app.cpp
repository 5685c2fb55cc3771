/*
 * Turns one request target into one Response. handle() parses the target and splits its path into
 * segments. It picks a page by the leading segments: "/" for the repositories, static/ for two
 * assets, and r/REPO/KIND/... for a repository's pages, with the query kept in the PageContext.
 * The page functions render the page, and handle() then sets its caching. The assets, compare with
 * two full hashes, and tree, file, raw or download with a full check-in hash get a tag from
 * immutable_etag. A matching If-None-Match is answered 304 before any page is rendered.
 */
#include "web/app.hpp"

#include <boost/url/parse.hpp>

#include "web/pages.hpp"

namespace vorn::ui {
namespace {

// Builds a 64-bit hash of the bytes: each byte is XORed in, then the value is multiplied by a
// fixed constant with wraparound. The result is printed as 16 zero-padded hex digits.
std::string fnv_hex(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// What a full hash names never changes; the assets' digest covers changes
// in how this program draws it.
std::string immutable_etag(std::string_view target) {
  // The whole target is hashed, query included, so ?from=A&to=B and ?to=B&from=A get different
  // tags.
  return "\"" + std::string(assets_digest()) + "-" + fnv_hex(target) + "\"";
}

// Does the If-None-Match header name `etag`? The HTTP layer compares the
// compressed form's tag itself.
bool matches(std::string_view header, std::string_view etag) {
  if (header.empty()) return false;
  // Any occurrence of the tag's text in the header counts, so a list of several tags matches when
  // one of them is ours.
  if (header == "*") return true;
  return header.find(etag) != std::string_view::npos;
}

Response not_modified(std::string etag, Caching caching) {
  Response r;
  r.status = 304;
  r.etag = std::move(etag);
  r.caching = caching;
  return r;
}

Response static_file(std::string_view name, const std::string& etag) {
  Response r;
  auto bytes = asset(name);
  // An unknown asset name gives an empty body; handle() passes only style.css and lines.js.
  r.body = std::string(bytes.value_or(""));
  r.content_type = name.ends_with(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8";
  r.kind = Kind::Static;
  r.caching = Caching::Immutable;
  r.etag = etag;
  return r;
}

// Joins the segments from index `from` on with '/', skipping empty ones. For example,
// ["r","core","file","ab12","a","","b"] from 4 gives "a/b".
std::string join(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

asio::awaitable<Response> App::handle(Request request) {
  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) co_return error_page(400, "The address is malformed.");
  std::vector<std::string> seg;
  for (auto s : url->segments()) seg.push_back(s);
  // "/r/core/" and "/r/core" are the same page.
  while (!seg.empty() && seg.back().empty() && seg.size() > 1) seg.pop_back();
  // "/" parses to one empty segment; clearing it makes the root the repositories page.
  if (seg.size() == 1 && seg[0].empty()) seg.clear();

  PageContext ctx{source_, request.target, {}, {}, {}, {}, std::time(nullptr)};
  // A parameter without '=' is kept with an empty value.
  for (auto p : url->params()) ctx.query.emplace_back(p.key, p.has_value ? p.value : std::string());

  if (seg.empty()) co_return co_await repositories_page(ctx);
  if (seg[0] == "static" && seg.size() == 2 && (seg[1] == "style.css" || seg[1] == "lines.js")) {
    const std::string etag = immutable_etag(request.target);
    if (matches(request.if_none_match, etag)) co_return not_modified(etag, Caching::Immutable);
    co_return static_file(seg[1], etag);
  }
  if (seg[0] != "r" || seg.size() < 2 || seg[1].empty()) co_return error_page(404, "There is no such page.");
  ctx.repo = seg[1];
  if (seg.size() == 2) co_return co_await home_page(ctx);

  const std::string& kind = seg[2];
  if (kind == "timeline" && seg.size() == 3) co_return co_await timeline_page(ctx);
  if (kind == "compare" && seg.size() == 3) {
    const auto from = ctx.param("from").value_or(""), to = ctx.param("to").value_or("");
    // Only two full hashes make the comparison fixed. In that case a matching If-None-Match is
    // answered 304 without asking the source, and a 200 page is marked Immutable with the tag.
    const bool fixed = is_full_hash(from) && is_full_hash(to);
    const std::string etag = immutable_etag(request.target);
    if (fixed && matches(request.if_none_match, etag)) co_return not_modified(etag, Caching::Immutable);
    auto r = co_await compare_page(ctx);
    if (fixed && r.status == 200) {
      r.caching = Caching::Immutable;
      r.etag = etag;
    }
    co_return r;
  }
  if (kind == "history") {
    // Every segment after "history" joins into the path, so /r/core/history/src/main.c names
    // src/main.c.
    ctx.path = join(seg, 3);
    if (ctx.path.empty()) co_return error_page(400, "Which file? The address names none.");
    co_return co_await history_page(ctx);
  }
  if (kind == "checkin" && seg.size() == 4) {
    if (!is_hash_prefix(seg[3]))
      co_return error_page(400, "A check-in is named by at least 4 hex digits of its hash.");
    ctx.checkin = seg[3];
    auto r = co_await checkin_page(ctx);
    // A prefix may come to name another check-in; a full hash names this one
    // for good, only its children and tags may be added to.
    if (r.status == 200 && is_full_hash(ctx.checkin)) r.caching = Caching::Settled;
    co_return r;
  }
  const bool tree = kind == "tree", file = kind == "file", raw = kind == "raw", download = kind == "download";
  if (!tree && !file && !raw && !download) co_return error_page(404, "There is no such page.");
  if (tree && seg.size() == 3) co_return co_await tree_page(ctx);  // the latest check-in
  if (seg.size() < 4) co_return error_page(400, "Which check-in? The address names none.");
  if (!is_hash_prefix(seg[3]))
    co_return error_page(400, "A check-in is named by at least 4 hex digits of its hash.");
  ctx.checkin = seg[3];
  ctx.path = join(seg, 4);
  // A tree path may be empty, which names the root; file, raw and download need a path.
  if (!tree && ctx.path.empty()) co_return error_page(400, "Which file? The address names none.");

  const bool fixed = is_full_hash(ctx.checkin);
  const std::string etag = fixed ? immutable_etag(request.target) : std::string();
  if (fixed && matches(request.if_none_match, etag)) co_return not_modified(etag, Caching::Immutable);
  // One co_await per statement: g++ 12 mishandles them inside ?:.
  Response r;
  if (tree)
    r = co_await tree_page(ctx);
  else if (file)
    r = co_await file_page(ctx);
  else
    r = co_await raw_file(ctx, download);
  // Only a 200 gets caching and a tag. A full hash gives Immutable with the tag; a prefix gives
  // NoStore with an empty tag.
  if (r.status == 200) {
    r.caching = fixed ? Caching::Immutable : Caching::NoStore;
    r.etag = etag;
  }
  co_return r;
}

}  // namespace vorn::ui
