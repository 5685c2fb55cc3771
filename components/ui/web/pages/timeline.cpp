// The timeline: check-ins newest first, a page at a time, optionally of one
// branch. The server pages forward only (`after`), so the way back is carried
// in the URL: `back` lists the cursors of the pages before this one.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "web/pages.hpp"

namespace vorn::ui {
namespace {

constexpr int kPageSize = 50;
constexpr std::size_t kMaxBack = 8;

// Empty parts are skipped: "ab12..cd34." gives ["ab12", "cd34"], and an empty string gives no
// cursors.
std::vector<std::string> split_dots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    auto end = std::min(s.find('.', start), s.size());
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join_dots(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

}  // namespace

asio::awaitable<Response> timeline_page(const PageContext& ctx) {
  using namespace asio::experimental::awaitable_operators;
  const std::string branch = ctx.param("branch").value_or("");
  const std::string after = ctx.param("after").value_or("");
  auto back = split_dots(ctx.param("back").value_or(""));
  // Both `after` and every `back` cursor are checked before the source is asked; one bad entry
  // refuses the whole request with 400.
  if (!after.empty() && !is_hash_prefix(after)) co_return error_page(400, "`after` must be a check-in hash");
  for (const auto& b : back)
    if (!is_hash_prefix(b)) co_return error_page(400, "`back` must list check-in hashes");

  LogQuery query{kPageSize, std::nullopt, std::nullopt};
  if (!after.empty()) query.after = after;
  if (!branch.empty()) query.branch = branch;
  // The page and the branch list are fetched together; each result is checked only after both
  // finish.
  auto [page, branches] = co_await (ctx.source.log(ctx.repo, query) && ctx.source.branches(ctx.repo));
  if (!page) co_return source_error_page(page.error(), ctx.target);
  if (!branches) co_return source_error_page(branches.error(), ctx.target);

  // with_query drops empty values, so url("", "") is the first page of the current branch.
  auto url = [&](std::string_view a, std::string_view bk) {
    return with_query(path_url({"r", ctx.repo, "timeline"}),
                      {{"branch", branch}, {"after", a}, {"back", bk}});
  };
  Data d;
  put(d, "branch", branch);
  d.set("action", Data(path_url({"r", ctx.repo, "timeline"})));
  Data bl = list();
  for (const auto& b : *branches) {
    Data row;
    row.set("name", Data(b.name));
    if (b.name == branch) row.set("selected", Data(true));
    bl.push_back(row);
  }
  d.set("branches", bl);
  d.set("checkins", checkin_rows(ctx.repo, page->checkins, ctx.now));
  // With back "A" and after B, newer goes to after=A with no back and newest to the first page;
  // back is popped only to build that link and restored for the older link.
  if (!after.empty()) {
    if (back.empty()) {
      d.set("newer_url", Data(url("", "")));
    } else {
      d.set("newest_url", Data(url("", "")));
      const std::string newer = back.back();
      back.pop_back();
      d.set("newer_url", Data(url(newer, join_dots(back))));
      back.push_back(newer);
    }
  }
  if (page->next) {
    // Going older, this page's cursor joins the trail: from back "A", after B, the older link
    // carries back "A.B" and after set to the next cursor.
    auto older_back = back;
    if (!after.empty()) older_back.push_back(after);
    // Dropping the oldest cursor bounds the URL; walking back by newer links then jumps from the
    // oldest kept cursor straight to the first page.
    if (older_back.size() > kMaxBack) older_back.erase(older_back.begin());
    d.set("older_url", Data(url(*page->next, join_dots(older_back))));
  }
  co_return html_page("timeline", d, Frame{branch.empty() ? "Timeline" : "Timeline of " + branch, ctx.repo});
}

}  // namespace vorn::ui
