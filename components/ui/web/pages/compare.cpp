// The difference between any two check-ins.
#include "web/pages.hpp"

namespace vorn::ui {

// If `from` or `to` is missing or empty, only the form is shown, filled with what was given; the
// branches are fetched only so an unknown repository still gives a 404, and their list is not
// used.
asio::awaitable<Response> compare_page(const PageContext& ctx) {
  const std::string from = ctx.param("from").value_or("");
  const std::string to = ctx.param("to").value_or("");
  Data d;
  d.set("action", Data(path_url({"r", ctx.repo, "compare"})));
  d.set("from", Data(from));
  d.set("to", Data(to));
  if (from.empty() || to.empty()) {
    // Only the form; still a 404 for a repository that is not there.
    auto branches = co_await ctx.source.branches(ctx.repo);
    if (!branches) co_return source_error_page(branches.error(), ctx.target);
    co_return html_page("compare", d, Frame{"Compare", ctx.repo});
  }
  // The format is checked before any diff call, so a bad value gets a 400 without reaching the
  // server.
  if (!is_hash_prefix(from) || !is_hash_prefix(to))
    co_return error_page(400, "`from` and `to` must be check-in hashes (at least 4 hex digits)");
  auto diff = co_await ctx.source.diff(ctx.repo, from, to);
  if (!diff) co_return source_error_page(diff.error(), ctx.target);
  // Links and short hashes come from the diff's own from/to rather than from the query values.
  d.set("from_url", Data(links::checkin(ctx.repo, diff->from)));
  d.set("to_url", Data(links::checkin(ctx.repo, diff->to)));
  d.set("from_short", Data(short_hash(diff->from)));
  d.set("to_short", Data(short_hash(diff->to)));
  d.set("diff_html", Data(diff_html(ctx.repo, *diff)));
  auto r = html_page("compare", d,
                     Frame{"Compare " + short_hash(diff->from) + "…" + short_hash(diff->to), ctx.repo});
  r.caching = Caching::Revalidate;
  co_return r;
}

}  // namespace vorn::ui
