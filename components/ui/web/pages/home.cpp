// A repository's home: its README at the tip of trunk, the latest check-ins,
// its branches and tags.
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "web/pages.hpp"

namespace vorn::ui {
namespace {

constexpr int kLatest = 10;
constexpr std::uint64_t kMaxReadme = 512 * 1024;
constexpr std::size_t kReadmesKept = 8;
constexpr std::size_t kReadmeNamesKept = 64;
constexpr std::array<const char*, 2> kReadmeNames{"README.md", "README"};

// READMEs drawn lately, by blob hash: home pages are visited often and their
// README seldom changes. Pages run on one thread.
std::string readme_html(const std::string& blob, std::string_view markdown) {
  static std::map<std::string, std::string> kept;
  if (blob.empty()) return markdown_html(markdown);
  if (auto it = kept.find(blob); it != kept.end()) return it->second;
  if (kept.size() >= kReadmesKept) kept.clear();
  return kept.emplace(blob, markdown_html(markdown)).first->second;
}

// Which README each check-in holds ("" for none), by repository and
// check-in hash, which fixes its files for good. Asking the server for a
// file a check-in lacks costs it a search of the whole file list, each time
// the page is drawn.
std::map<std::string, std::string> readme_names;

std::optional<std::string> known_readme(const std::string& key) {
  auto it = readme_names.find(key);
  if (it == readme_names.end()) return std::nullopt;
  return it->second;
}

void remember_readme(std::string key, std::string name) {
  if (readme_names.size() >= kReadmeNamesKept) readme_names.clear();
  readme_names[std::move(key)] = std::move(name);
}

}  // namespace

asio::awaitable<Response> home_page(const PageContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  LogQuery latest;
  latest.limit = kLatest;
  auto [log, branches, tags, repos] =
      co_await (ctx.source.log(ctx.repo, latest) && ctx.source.branches(ctx.repo) &&
                ctx.source.tags(ctx.repo) && ctx.source.repositories());
  if (!log) co_return source_error_page(log.error(), ctx.target);
  if (!branches) co_return source_error_page(branches.error(), ctx.target);
  if (!tags) co_return source_error_page(tags.error(), ctx.target);

  Data d;
  d.set("name", Data(ctx.repo));
  if (repos) {
    for (const auto& r : *repos)
      if (r.name == ctx.repo) put(d, "description", r.description);
  }
  // The README of trunk's tip; of the newest check-in when there is no trunk.
  std::string tip = log->checkins.empty() ? std::string() : log->checkins.front().hash;
  for (const auto& b : *branches)
    if (b.name == "trunk") tip = b.tip;
  if (!tip.empty()) {
    d.set("tip", Data(true));
    d.set("tip_url", Data(links::tree(ctx.repo, tip)));
    d.set("tip_short", Data(short_hash(tip)));
    // Only a full hash names the same files for good.
    const std::string key = is_full_hash(tip) ? ctx.repo + '\0' + tip : std::string();
    const auto known = key.empty() ? std::nullopt : known_readme(key);
    bool none = true;  // every name asked for is missing
    for (const char* name : kReadmeNames) {
      if (known && *known != name) continue;
      auto readme = co_await ctx.source.cat(ctx.repo, name, tip);
      if (!readme) {
        if (readme.error().kind == SourceErrorKind::NotFound) continue;
        if (readme.error().kind == SourceErrorKind::Unavailable)
          co_return source_error_page(readme.error(), ctx.target);
        none = false;
        break;
      }
      none = false;
      if (!key.empty() && !known) remember_readme(key, name);
      if (readme->binary || readme->bytes.size() > kMaxReadme) break;
      d.set("readme_name", Data(std::string(name)));
      if (std::string_view(name) == "README.md")
        put(d, "readme_html", readme_html(readme->hash, readme->bytes));
      else
        put(d, "readme_text", std::move(readme->bytes));
      break;
    }
    if (none && !key.empty() && !known) remember_readme(key, "");
  }
  d.set("checkins", checkin_rows(ctx.repo, log->checkins, ctx.now));
  d.set("timeline_url", Data(links::timeline(ctx.repo)));
  d.set("files_url", Data(tip.empty() ? path_url({"r", ctx.repo, "tree"}) : links::tree(ctx.repo, tip)));
  Data bl = list();
  for (const auto& b : *branches) {
    Data row;
    row.set("name", Data(b.name));
    row.set("url", Data(links::timeline(ctx.repo, b.name)));
    row.set("tip_url", Data(links::checkin(ctx.repo, b.tip)));
    row.set("short", Data(short_hash(b.tip)));
    bl.push_back(row);
  }
  d.set("branches", bl);
  Data tl = list();
  for (const auto& t : *tags) {
    Data row;
    row.set("name", Data(t.name));
    row.set("url", Data(links::checkin(ctx.repo, t.checkin)));
    row.set("short", Data(short_hash(t.checkin)));
    tl.push_back(row);
  }
  d.set("tags", tl);
  co_return html_page("home", d, Frame{ctx.repo, ctx.repo});
}

}  // namespace vorn::ui
