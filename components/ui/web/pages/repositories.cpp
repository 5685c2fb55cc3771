// The list of repositories: each with its description and latest check-in.
#include "web/pages.hpp"

namespace vorn::ui {

// Asks the source once for all repositories; description and per-repository error are set only
// when non-empty, and the latest block only when the source gives one.
asio::awaitable<Response> repositories_page(const PageContext& ctx) {
  auto repos = co_await ctx.source.repositories();
  if (!repos) co_return source_error_page(repos.error(), ctx.target);
  Data rows = list();
  for (const auto& r : *repos) {
    Data row;
    row.set("name", Data(r.name));
    row.set("url", Data(links::home(r.name)));
    put(row, "description", r.description);
    put(row, "error", r.error);
    if (r.latest) {
      Data l;
      l.set("url", Data(links::checkin(r.name, r.latest->hash)));
      l.set("short", Data(short_hash(r.latest->hash)));
      l.set("user", Data(r.latest->user));
      l.set("time", Data(r.latest->time));
      // Every row measures age against the same ctx.now, so ages on one page agree.
      l.set("ago", Data(ago(r.latest->time, ctx.now)));
      l.set("comment", Data(r.latest->comment));
      row.set("latest", l);
    }
    rows.push_back(row);
  }
  Data d;
  d.set("repos", rows);
  co_return html_page("repositories", d, Frame{"Repositories"});
}

}  // namespace vorn::ui
