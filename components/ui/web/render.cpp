/*
 * Holds what every page shares: templates and static files looked up in the assets tables,
 * mustache templates parsed once and cached, Markdown turned into HTML through cmark-gfm,
 * percent-encoded URLs for every route, and the display forms of hashes, times and sizes.
 * render_page first renders the page's own template through render_fragment, which also attaches
 * the checkin_rows partial, then wraps that HTML in the "layout" template with title, stylesheet
 * and repository menu. checkin_rows and diff_html turn source records into the Data those
 * templates read. The template cache and the partials live in function statics that all calls
 * share.
 */
#include "web/render.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

namespace vorn::ui {

namespace assets {
extern const std::string_view kDigest;
extern const std::pair<std::string_view, std::string_view> kFiles[];
extern const std::size_t kFileCount;
}  // namespace assets

namespace {

using kainjow::mustache::mustache;

// Parses "<name>.mustache" the first time a name is used and keeps it for the rest of the run;
// std::less<> lets a string_view be looked up without building a string. Map nodes never move, so
// the returned reference stays valid as more templates are added.
mustache& compiled(std::string_view name) {
  static std::map<std::string, std::unique_ptr<mustache>, std::less<>> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    const std::string file = std::string(name) + ".mustache";
    auto text = asset(file);
    // A template missing from the build is a programming error the tests
    // catch; render an empty page rather than crash.
    auto m = std::make_unique<mustache>(text ? std::string(*text) : std::string());
    it = cache.emplace(std::string(name), std::move(m)).first;
  }
  return *it->second;
}

// The lambda fetches the partial's text only when mustache expands it; name points at a string
// literal, so the captured pointer outlives this call.
Data partials() {
  Data d;
  for (const char* name : {"checkin_rows"}) {
    d.set(name, kainjow::mustache::partial([name] {
            auto text = asset(std::string(name) + ".mustache");
            return text ? std::string(*text) : std::string();
          }));
  }
  return d;
}

// pchars leaves what a path segment allows, such as ':' and '@', and encodes '/', so "a/b" stays
// one segment as "a%2Fb".
std::string encode_segment(std::string_view s) { return boost::urls::encode(s, boost::urls::pchars); }

// All six numbers must convert or the time counts as unreadable; timegm reads the fields as UTC,
// so the server's own time zone plays no part.
bool parse_iso(std::string_view iso, std::time_t& out) {
  int y, mo, d, h, mi, s;
  const std::string text(iso);
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &s) != 6) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  out = timegm(&tm);
  return true;
}

}  // namespace

std::optional<std::string_view> asset(std::string_view name) {
  for (std::size_t i = 0; i < assets::kFileCount; ++i)
    if (assets::kFiles[i].first == name) return assets::kFiles[i].second;
  return std::nullopt;
}

std::string_view assets_digest() { return assets::kDigest; }

void put(Data& d, const std::string& key, std::string value) {
  if (!value.empty()) d.set(key, Data(value));
}

Data list() { return Data(Data::type::list); }

// kPartials is built on first use; the partial is set on the caller's data on every call, so that
// data gains a checkin_rows key.
std::string render_fragment(std::string_view name, Data& data) {
  static const Data kPartials = partials();
  data.set("checkin_rows", *kPartials.get("checkin_rows"));
  return compiled(name).render(data);
}

std::string render_page(std::string_view name, Data& data, const Frame& frame) {
  Data outer;
  outer.set("content", Data(render_fragment(name, data)));
  // An empty title gives the site name alone; otherwise "Timeline" becomes "Timeline · " followed
  // by the site name.
  outer.set("title", Data(frame.title.empty() ? std::string("VornCaldrex") : frame.title + " · VornCaldrex"));
  // The digest in the query changes whenever an asset does, so a browser caching the stylesheet by
  // URL fetches the new one.
  outer.set("stylesheet", Data("/static/style.css?v=" + std::string(assets_digest())));
  if (!frame.repo.empty()) {
    Data repo;
    repo.set("name", Data(frame.repo));
    repo.set("home", Data(links::home(frame.repo)));
    repo.set("timeline", Data(links::timeline(frame.repo)));
    repo.set("files", Data(path_url({"r", frame.repo, "tree"})));
    repo.set("compare", Data(links::compare(frame.repo)));
    outer.set("repo", repo);
  }
  if (frame.script) outer.set("script", Data("/static/lines.js?v=" + std::string(assets_digest())));
  return compiled("layout").render(outer);
}

std::string markdown_html(std::string_view markdown) {
  static const bool registered = [] {
    cmark_gfm_core_extensions_ensure_registered();
    return true;
  }();
  (void)registered;
  // CMARK_OPT_DEFAULT is the safe mode: raw HTML becomes a comment and
  // unsafe link schemes are emptied.
  const int options = CMARK_OPT_DEFAULT | CMARK_OPT_GITHUB_PRE_LANG;
  // The unique_ptr deleters free the parser and the document tree on every return path.
  std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options),
                                                                     cmark_parser_free);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist", "tagfilter"}) {
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name))
      cmark_parser_attach_syntax_extension(parser.get(), ext);
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(cmark_parser_finish(parser.get()),
                                                              cmark_node_free);
  // The parser's extension list is passed so table and other extension nodes render; the buffer
  // comes from malloc and is freed after copying, and a null result gives an empty string.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  std::string out = html ? html : "";
  std::free(html);
  return out;
}

// Every segment gets a leading '/': {"r", "my repo"} gives "/r/my%20repo", and no segments at all
// give "/".
std::string path_url(std::initializer_list<std::string_view> segments) {
  std::string out;
  for (auto s : segments) {
    out += '/';
    out += encode_segment(s);
  }
  return out.empty() ? "/" : out;
}

// Empty segments are dropped, so "a//b/" appends "/a/b" and an empty path returns base unchanged.
std::string append_path(std::string base, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    if (end > start) {
      base += '/';
      base += encode_segment(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return base;
}

// The first kept parameter is preceded by '?', so url must not already carry a query; keys go in
// as given, while values are encoded down to unreserved characters, so '&', '=' or '/' in a value
// become escapes.
std::string with_query(std::string url,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> params) {
  char sep = '?';
  for (const auto& [k, v] : params) {
    if (v.empty()) continue;
    url += sep;
    url += k;
    url += '=';
    url += boost::urls::encode(v, boost::urls::unreserved_chars);
    sep = '&';
  }
  return url;
}

namespace links {
std::string home(std::string_view repo) { return path_url({"r", repo}); }
std::string timeline(std::string_view repo, std::string_view branch) {
  return with_query(path_url({"r", repo, "timeline"}), {{"branch", branch}});
}
std::string checkin(std::string_view repo, std::string_view hash) {
  return path_url({"r", repo, "checkin", hash});
}
std::string tree(std::string_view repo, std::string_view checkin, std::string_view dir) {
  return append_path(path_url({"r", repo, "tree", checkin}), dir);
}
std::string file(std::string_view repo, std::string_view checkin, std::string_view path) {
  return append_path(path_url({"r", repo, "file", checkin}), path);
}
std::string raw(std::string_view repo, std::string_view checkin, std::string_view path) {
  return append_path(path_url({"r", repo, "raw", checkin}), path);
}
std::string download(std::string_view repo, std::string_view checkin, std::string_view path) {
  return append_path(path_url({"r", repo, "download", checkin}), path);
}
std::string history(std::string_view repo, std::string_view path) {
  return append_path(path_url({"r", repo, "history"}), path);
}
std::string compare(std::string_view repo, std::string_view from, std::string_view to) {
  return with_query(path_url({"r", repo, "compare"}), {{"from", from}, {"to", to}});
}
}  // namespace links

bool is_full_hash(std::string_view s) { return s.size() == 64 && is_hash_prefix(s); }

// Only lower-case hex passes: "ABCD" and the three-digit "abc" are both refused.
bool is_hash_prefix(std::string_view s) {
  return s.size() >= 4 && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string short_hash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

std::string display_time(std::string_view iso) {
  // Text not in the expected form, shorter than 16 or without 'T' at index 10, comes back
  // unchanged.
  if (iso.size() < 16 || iso[10] != 'T') return std::string(iso);
  return std::string(iso.substr(0, 10)) + " " + std::string(iso.substr(11, 5)) + " UTC";
}

// Takes the first unit, largest down, that fits and rounds the count down: 7199 seconds gives "1
// hour ago", 90 days "3 months ago" (a month being 30 days), under a minute "just now".
std::string ago(std::string_view iso, std::time_t now) {
  std::time_t t;
  if (!parse_iso(iso, t)) return {};
  const long long secs = static_cast<long long>(now) - static_cast<long long>(t);
  if (secs < 0) return "in the future";
  struct Unit {
    long long secs;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{365LL * 86400, "year"}, {30LL * 86400, "month"}, {7LL * 86400, "week"},
                                    {86400, "day"},          {3600, "hour"},          {60, "minute"}};
  for (const auto& u : kUnits) {
    if (secs >= u.secs) {
      const long long n = secs / u.secs;
      return std::to_string(n) + " " + u.name + (n == 1 ? "" : "s") + " ago";
    }
  }
  return "just now";
}

// Below 1024 the exact count is shown; otherwise the value is divided by 1024 until under 1024 or
// TiB is reached, so u ends at least 0. 1536 gives "1.5 KiB", 200000 gives "195 KiB"; the decimal
// appears only under 10.
std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, v < 10 ? "%.1f %s" : "%.0f %s", v, kUnits[u]);
  return text;
}

// ago and branch are set only when non-empty, but branch_url is always set; with an empty branch
// it points at the unfiltered timeline.
Data checkin_rows(std::string_view repo, const std::vector<Checkin>& checkins, std::time_t now) {
  Data rows = list();
  for (const auto& c : checkins) {
    Data row;
    row.set("url", Data(links::checkin(repo, c.hash)));
    row.set("short", Data(short_hash(c.hash)));
    row.set("comment", Data(c.comment));
    row.set("user", Data(c.user));
    row.set("time", Data(c.time));
    row.set("when", Data(display_time(c.time)));
    put(row, "ago", ago(c.time, now));
    put(row, "branch", c.branch);
    row.set("branch_url", Data(links::timeline(repo, c.branch)));
    Data tags = list();
    for (const auto& t : c.tags) tags.push_back(Data("name", Data(t)));
    row.set("tags", tags);
    rows.push_back(row);
  }
  return rows;
}

// The added and removed totals cover every file, shown or not; each file's anchor is "f" plus its
// index, used for links within the page.
std::string diff_html(std::string_view repo, const Diff& diff, const DiffCaps& caps) {
  Data files = list();
  std::int64_t added = 0, removed = 0;
  std::size_t shown_lines = 0;
  std::size_t index = 0;
  for (const auto& f : diff.files) {
    added += f.added;
    removed += f.removed;
    Data d;
    d.set("name", Data(f.name));
    d.set("status", Data(f.status));
    d.set("anchor", Data("f" + std::to_string(index)));
    d.set("added", Data(std::to_string(f.added)));
    d.set("removed", Data(std::to_string(f.removed)));
    // Links to the new copy use diff.to and exist unless the file was removed; the old raw link
    // needs the file to have existed before and a from check-in.
    const bool present = f.status != "removed";
    if (present) {
      d.set("file_url", Data(links::file(repo, diff.to, f.name)));
      d.set("raw_url", Data(links::raw(repo, diff.to, f.name)));
    }
    if (f.status != "added" && !diff.from.empty())
      d.set("old_raw", Data(links::raw(repo, diff.from, f.name)));
    if (f.binary) {
      d.set("binary", Data(true));
      // A changed binary shows "old → new"; an added one its new size, a removed one its old size.
      d.set("sizes", Data(f.status == "changed" ? human_size(f.old_size) + " → " + human_size(f.new_size)
                                                : human_size(present ? f.new_size : f.old_size)));
    }
    std::size_t lines = 0;
    // Each hunk counts its lines plus one for its header: hunks of 10 and 5 lines make 17.
    for (const auto& h : f.hunks) lines += h.lines.size() + 1;
    // shown_lines grows only for files actually shown, so a smaller later file can still fit after
    // a big one is skipped. With the defaults, 5900 lines shown and a file of 200 gives 6100 >
    // 6000, so that file is marked too large.
    const bool over = f.too_large || lines > caps.max_file_lines || shown_lines + lines > caps.max_lines ||
                      index >= caps.max_files;
    if (!f.binary && over) d.set("too_large", Data(true));
    if (!f.binary && !over && !f.hunks.empty()) {
      shown_lines += lines;
      d.set("has_hunks", Data(true));
      d.set("line_count", Data(std::to_string(lines)));
      if (lines > caps.collapse_lines) d.set("collapsed", Data(true));
      Data hunks = list();
      for (const auto& h : f.hunks) {
        Data hd;
        hd.set("header",
               Data("@@ -" + std::to_string(h.old_start) + "," + std::to_string(h.old_count) + " +" +
                    std::to_string(h.new_start) + "," + std::to_string(h.new_count) + " @@"));
        Data rows = list();
        // o and n are the old and new line numbers: '-' advances only o, '+' only n, context both,
        // and a '\' note line neither.
        std::int64_t o = h.old_start, n = h.new_start;
        for (const auto& line : h.lines) {
          Data r;
          const char kind = line.empty() ? ' ' : line[0];
          if (kind == '-') {
            r.set("cls", Data("d"));
            r.set("old", Data(std::to_string(o++)));
          } else if (kind == '+') {
            r.set("cls", Data("a"));
            r.set("new", Data(std::to_string(n++)));
          } else if (kind == '\\') {
            r.set("cls", Data("nn"));
          } else {
            r.set("old", Data(std::to_string(o++)));
            r.set("new", Data(std::to_string(n++)));
          }
          r.set("text", Data(line));
          rows.push_back(r);
        }
        hd.set("lines", rows);
        hunks.push_back(hd);
      }
      d.set("hunks", hunks);
    }
    files.push_back(d);
    ++index;
  }
  Data data;
  data.set("files", files);
  data.set("count", Data(std::to_string(diff.files.size())));
  if (diff.files.size() == 1) data.set("one", Data(true));
  data.set("added", Data(std::to_string(added)));
  data.set("removed", Data(std::to_string(removed)));
  if (diff.truncated) data.set("truncated", Data(true));
  return render_fragment("diff_files", data);
}

}  // namespace vorn::ui
