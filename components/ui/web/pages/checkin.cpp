// A check-in: who, when, why, where it sits (parents, children, branch,
// tags) and what it changed against its first parent.
#include "web/pages.hpp"

namespace vorn::ui {

// Fetches the check-in, then its changes, then renders; any failed Source call returns its error
// page at once. The diff is taken against parents.front() only.
asio::awaitable<Response> checkin_page(const PageContext& ctx) {
  auto page = co_await ctx.source.checkin(ctx.repo, ctx.checkin);
  if (!page) co_return source_error_page(page.error(), ctx.target);
  const Checkin& c = page->checkin;

  Diff diff;
  // With no parents there is nothing to diff against, so a Diff is built by hand from the file
  // list, with every file marked added and carrying only its new hash and size.
  if (c.parents.empty()) {
    // The first check-in: everything in it is new.
    diff.to = c.hash;
    auto files = co_await ctx.source.files(ctx.repo, c.hash);
    if (!files) co_return source_error_page(files.error(), ctx.target);
    for (const auto& f : files->files) {
      FileDiff fd;
      fd.name = f.name;
      fd.status = "added";
      fd.new_hash = f.hash;
      fd.new_size = f.size;
      diff.files.push_back(std::move(fd));
    }
  } else {
    auto d = co_await ctx.source.diff(ctx.repo, c.parents.front(), c.hash);
    if (!d) co_return source_error_page(d.error(), ctx.target);
    diff = std::move(*d);
  }

  Data d;
  d.set("hash", Data(c.hash));
  d.set("short", Data(short_hash(c.hash)));
  d.set("comment", Data(c.comment));
  d.set("user", Data(c.user));
  d.set("time", Data(c.time));
  d.set("when", Data(display_time(c.time)));
  d.set("branch", Data(c.branch));
  d.set("branch_url", Data(links::timeline(ctx.repo, c.branch)));
  Data tags = list();
  for (const auto& t : c.tags) tags.push_back(Data("name", Data(t)));
  d.set("tags", tags);
  // has_tags is set only when there are tags, so the template can leave the section out; `tags`
  // itself is always set, even as an empty list.
  if (!c.tags.empty()) d.set("has_tags", Data(true));
  auto hash_links = [&](const std::vector<std::string>& hashes) {
    Data l = list();
    for (const auto& h : hashes) {
      Data row;
      row.set("url", Data(links::checkin(ctx.repo, h)));
      row.set("short", Data(short_hash(h)));
      l.push_back(row);
    }
    return l;
  };
  d.set("parents", hash_links(c.parents));
  d.set("children", hash_links(page->children));
  d.set("tree_url", Data(links::tree(ctx.repo, c.hash)));
  if (!c.parents.empty()) d.set("compare_url", Data(links::compare(ctx.repo, c.parents.front(), c.hash)));
  d.set("diff_html", Data(diff_html(ctx.repo, diff)));
  auto r = html_page("checkin", d, Frame{"Check-in " + short_hash(c.hash), ctx.repo});
  // Revalidate: finish tags the body and answers 304 when the browser already holds it.
  r.caching = Caching::Revalidate;
  co_return r;
}

}  // namespace vorn::ui
