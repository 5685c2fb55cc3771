// Render: what every page kind shares. The templates and static files built
// into the program, the page frame, Markdown to HTML in safe mode, the one
// builder of URLs (each part percent-encoded), and the forms of hashes,
// times and sizes. Repository text enters HTML only through the templates,
// which escape it.
//
// Templates are parsed once and kept; render from one thread at a time (the
// web server runs its pages on one thread).
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <kainjow/mustache.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/source.hpp"

namespace vorn::ui {

using Data = kainjow::mustache::data;

// A built-in template or static file by its file name ("style.css").
std::optional<std::string_view> asset(std::string_view name);
// Names this build's set of assets; changes whenever one of them does.
std::string_view assets_digest();

// Sets `key` only for a non-empty value: an empty string counts as true in a
// mustache section.
void put(Data& d, const std::string& key, std::string value);
Data list();

struct Frame {
  Frame(std::string t, std::string r = {}, bool s = false)
      : title(std::move(t)), repo(std::move(r)), script(s) {}
  std::string title;
  std::string repo;     // the repository the page belongs to, if any
  bool script = false;  // the line-range script (file views)
};
// Template `name` (without ".mustache") with `data` inside the page frame.
std::string render_page(std::string_view name, Data& data, const Frame& frame);
// Template `name` alone.
std::string render_fragment(std::string_view name, Data& data);

// Markdown as HTML: raw HTML and javascript:/data: links dropped; tables,
// strikethrough, autolinks and task lists.
std::string markdown_html(std::string_view markdown);

// "/a/b%20c": each segment percent-encoded.
std::string path_url(std::initializer_list<std::string_view> segments);
// `base` + "/" + each segment of the slash-separated `path`, percent-encoded.
std::string append_path(std::string base, std::string_view path);
// `url` with `?k=v&...`, keys with empty values left out.
std::string with_query(std::string url,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> params);

namespace links {
std::string home(std::string_view repo);
std::string timeline(std::string_view repo, std::string_view branch = {});
std::string checkin(std::string_view repo, std::string_view hash);
std::string tree(std::string_view repo, std::string_view checkin, std::string_view dir = {});
std::string file(std::string_view repo, std::string_view checkin, std::string_view path);
std::string raw(std::string_view repo, std::string_view checkin, std::string_view path);
std::string download(std::string_view repo, std::string_view checkin, std::string_view path);
std::string history(std::string_view repo, std::string_view path);
std::string compare(std::string_view repo, std::string_view from = {}, std::string_view to = {});
}  // namespace links

bool is_full_hash(std::string_view s);
// 4 to 64 lower-case hex digits: what may name a check-in in a URL.
bool is_hash_prefix(std::string_view s);
std::string short_hash(std::string_view hash);
// "2026-12-15 14:38 UTC" from "2026-12-15T14:38:47Z".
std::string display_time(std::string_view iso);
// "3 hours ago"; empty when `iso` cannot be read.
std::string ago(std::string_view iso, std::time_t now);
// "1.2 KiB".
std::string human_size(std::uint64_t bytes);

// The rows of the checkin_rows partial.
Data checkin_rows(std::string_view repo, const std::vector<Checkin>& checkins, std::time_t now);

// Caps on what a diff page shows.
struct DiffCaps {
  std::size_t max_lines = 6000;       // lines shown over all files
  std::size_t collapse_lines = 400;   // a file with more lines starts collapsed
  std::size_t max_file_lines = 3000;  // a file with more: "too large: view raw"
  std::size_t max_files = 300;        // files with their hunks shown
};
// The diff_files fragment for `diff` in `repo`.
std::string diff_html(std::string_view repo, const Diff& diff, const DiffCaps& caps = {});

}  // namespace vorn::ui
