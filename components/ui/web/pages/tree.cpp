// The files of a check-in, one folder at a time.
#include <set>

#include "web/pages.hpp"

namespace vorn::ui {

// Crumbs for the folders leading to `path` (itself included).
Data folder_crumbs(const std::string& repo, const std::string& checkin, std::string_view path) {
  // Each slash ends a crumb whose link covers the path up to it: "a/b" gives "a" linking to a and
  // "b" linking to a/b; an empty path gives none.
  Data crumbs = list();
  std::size_t start = 0;
  while (start < path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    Data c;
    c.set("name", Data(std::string(path.substr(start, end - start))));
    c.set("url", Data(links::tree(repo, checkin, path.substr(0, end))));
    crumbs.push_back(c);
    start = end + 1;
  }
  return crumbs;
}

// Filters the check-in's whole file list to the folder: files sitting directly in it are listed,
// deeper ones become the name of their first subfolder.
asio::awaitable<Response> tree_page(const PageContext& ctx) {
  auto files = co_await ctx.source.files(ctx.repo, ctx.checkin);
  if (!files) co_return source_error_page(files.error(), ctx.target);
  const std::string& checkin = files->checkin;
  // The trailing slash keeps folder "src" from matching "srcx/..."; at the root the empty prefix
  // matches every file.
  const std::string prefix = ctx.path.empty() ? std::string() : ctx.path + "/";

  // std::set drops repeated folder names and keeps them sorted.
  std::set<std::string> dirs;
  Data fl = list();
  bool any = false;
  for (const auto& f : files->files) {
    if (f.name.compare(0, prefix.size(), prefix) != 0) {
      // A file whose full name equals the requested path means the URL named a file, which gets
      // its own 404.
      if (f.name == ctx.path) co_return error_page(404, "'" + ctx.path + "' is a file, not a folder");
      continue;
    }
    any = true;
    const std::string_view rest = std::string_view(f.name).substr(prefix.size());
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
      dirs.emplace(rest.substr(0, slash));
      continue;
    }
    Data row;
    row.set("name", Data(std::string(rest)));
    row.set("url", Data(links::file(ctx.repo, checkin, f.name)));
    row.set("size", Data(human_size(f.size)));
    fl.push_back(row);
  }
  // Folders exist only through the files under them, so a path with none is a 404; the root is
  // exempt, so a check-in with no files still shows an empty root.
  if (!any && !ctx.path.empty())
    co_return error_page(404, "no folder '" + ctx.path + "' in check-in " + checkin);

  Data dl = list();
  for (const auto& name : dirs) {
    Data row;
    row.set("name", Data(name));
    row.set("url", Data(links::tree(ctx.repo, checkin, prefix + name)));
    dl.push_back(row);
  }
  Data d;
  d.set("repo", Data(ctx.repo));
  d.set("root_url", Data(links::tree(ctx.repo, checkin)));
  d.set("crumbs", folder_crumbs(ctx.repo, checkin, ctx.path));
  d.set("checkin_url", Data(links::checkin(ctx.repo, checkin)));
  d.set("short", Data(short_hash(checkin)));
  if (!ctx.path.empty()) {
    // Up goes to the parent folder: "a/b" goes to "a", and "a" to the root.
    const auto slash = ctx.path.rfind('/');
    d.set("up_url",
          Data(links::tree(ctx.repo, checkin, slash == std::string::npos ? "" : ctx.path.substr(0, slash))));
  }
  d.set("dirs", dl);
  d.set("files", fl);
  co_return html_page("tree", d, Frame{ctx.path.empty() ? ctx.repo : ctx.path, ctx.repo});
}

}  // namespace vorn::ui
