// A file of a check-in: its lines numbered and linkable (#L10, #L10-20), and
// its raw bytes for "raw" and "download".
#include "web/pages.hpp"

namespace vorn::ui {

// Shared with the tree page: one crumb per folder leading to the given path, each linking to that
// folder at the check-in.
Data folder_crumbs(const std::string& repo, const std::string& checkin, std::string_view path);

namespace {

// Past this a file is offered raw only: the page would be slow to draw.
constexpr std::size_t kMaxShown = 1u << 20;

std::string content_type(const FileContent& f) {
  return f.binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace

// Every link here uses the check-in that cat reports back in file->checkin, not the one in the
// URL, so raw, download and crumbs point at the check-in the shown bytes came from.
asio::awaitable<Response> file_page(const PageContext& ctx) {
  auto file = co_await ctx.source.cat(ctx.repo, ctx.path, ctx.checkin);
  if (!file) co_return source_error_page(file.error(), ctx.target);
  const std::string& checkin = file->checkin;

  Data d;
  d.set("repo", Data(ctx.repo));
  // Splits at the last slash: "src/a/b.c" gives folder "src/a" and name "b.c"; a path with no
  // slash has an empty folder and so no crumbs.
  const auto slash = ctx.path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : ctx.path.substr(0, slash);
  d.set("name", Data(slash == std::string::npos ? ctx.path : ctx.path.substr(slash + 1)));
  d.set("root_url", Data(links::tree(ctx.repo, checkin)));
  d.set("crumbs", folder_crumbs(ctx.repo, checkin, dir));
  d.set("checkin_url", Data(links::checkin(ctx.repo, checkin)));
  d.set("short", Data(short_hash(checkin)));
  d.set("size", Data(human_size(file->bytes.size())));
  d.set("raw_url", Data(links::raw(ctx.repo, checkin, ctx.path)));
  d.set("download_url", Data(links::download(ctx.repo, checkin, ctx.path)));
  d.set("history_url", Data(links::history(ctx.repo, ctx.path)));
  // Binary wins over size: only text of at most kMaxShown bytes is cut into lines, and the other
  // two cases leave only the raw links.
  if (file->binary) {
    d.set("binary", Data(true));
  } else if (file->bytes.size() > kMaxShown) {
    d.set("too_large", Data(true));
  } else {
    Data lines = list();
    const std::string_view text = file->bytes;
    std::size_t start = 0, n = 1;
    // Each '\n' ends a line and a final newline adds no empty one: "a\n\nb\n" gives 1 "a", 2 "", 3
    // "b". An empty file yields no lines and n stays 1, so has_lines stays unset.
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      Data line;
      line.set("n", Data(std::to_string(n++)));
      line.set("text", Data(std::string(text.substr(start, end - start))));
      lines.push_back(line);
      start = end + 1;
    }
    if (n > 1) d.set("has_lines", Data(true));
    d.set("lines", lines);
  }
  auto r = html_page("file", d, Frame{ctx.path, ctx.repo, true});
  co_return r;
}

asio::awaitable<Response> raw_file(const PageContext& ctx, bool download) {
  auto file = co_await ctx.source.cat(ctx.repo, ctx.path, ctx.checkin);
  if (!file) co_return source_error_page(file.error(), ctx.target);
  Response r;
  r.kind = Kind::Raw;
  // A download is sent as an opaque type even for text, whatever content_type would pick.
  r.content_type = download ? "application/octet-stream" : content_type(*file);
  r.body = std::move(file->bytes);
  if (download) {
    const auto slash = ctx.path.rfind('/');
    // with_query("", {{"x", name}}) yields "?x=" plus the encoded name, and substr(3) drops that
    // prefix: "a b.txt" becomes "a%20b.txt".
    const std::string name = slash == std::string::npos ? ctx.path : ctx.path.substr(slash + 1);
    // RFC 6266 with RFC 5987 encoding: any byte of the name is safe there.
    r.headers.emplace_back("Content-Disposition",
                           "attachment; filename*=UTF-8''" + with_query("", {{"x", name}}).substr(3));
  }
  co_return r;
}

}  // namespace vorn::ui
