// A file's history: the check-ins that added, changed or removed it.
#include "web/pages.hpp"

namespace vorn::ui {
namespace {

constexpr int kPageSize = 50;

}  // namespace

asio::awaitable<Response> history_page(const PageContext& ctx) {
  const std::string after = ctx.param("after").value_or("");
  // A malformed cursor is refused with 400 before the source is asked.
  if (!after.empty() && !is_hash_prefix(after)) co_return error_page(400, "`after` must be a check-in hash");
  // At most kPageSize entries; the cursor is set only when the URL gave one.
  LogQuery query{kPageSize, std::nullopt, std::nullopt};
  if (!after.empty()) query.after = after;
  auto page = co_await ctx.source.history(ctx.repo, ctx.path, query);
  if (!page) co_return source_error_page(page.error(), ctx.target);

  Data entries = list();
  for (const auto& e : page->entries) {
    Data row;
    row.set("change", Data(e.change));
    row.set("url", Data(links::checkin(ctx.repo, e.checkin.hash)));
    row.set("short", Data(short_hash(e.checkin.hash)));
    row.set("comment", Data(e.checkin.comment));
    row.set("user", Data(e.checkin.user));
    row.set("time", Data(e.checkin.time));
    row.set("when", Data(display_time(e.checkin.time)));
    // A check-in that removed the file holds no copy of it to link to.
    if (e.change != "removed") row.set("file_url", Data(links::file(ctx.repo, e.checkin.hash, ctx.path)));
    entries.push_back(row);
  }
  Data d;
  d.set("file", Data(ctx.path));
  d.set("entries", entries);
  // The link to the first page appears only past it; the older link follows the cursor the server
  // returns in page->next.
  if (!after.empty()) d.set("newest_url", Data(links::history(ctx.repo, ctx.path)));
  if (page->next)
    d.set("older_url", Data(with_query(links::history(ctx.repo, ctx.path), {{"after", *page->next}})));
  co_return html_page("history", d, Frame{"History of " + ctx.path, ctx.repo});
}

}  // namespace vorn::ui
