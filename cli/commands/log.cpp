// caldrex log [-n N] [--branch B] [--oneline] [FILE]: check-ins newest first,
// of one file when FILE is given (with how the file changed in each).
//
// --json: {"checkins":[check-in record],"next"} or, with FILE,
// {"file","entries":[{"checkin","change","hash"}],"next"}; "next" is the hash
// to continue after, or null when the list is complete.
#include "command.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

namespace repo = core::repo;

// Lists check-ins, or one file's history, by fetching pages from the repository and handling each
// page as it arrives. run calls repo::log or repo::file_history in a loop, passing each page's
// cursor as the next request's after point. Each request is also shrunk to what the limit still
// allows. Text streams through the pager, while JSON entries are collected and written once at the
// end with the last cursor.
struct Options {
  std::optional<std::size_t> limit;
  std::optional<std::string> branch;
  std::optional<std::string> file;
  bool oneline = false;
  bool json = false;
};

// Pages through the store until `limit` entries (all when unset) are found.
constexpr std::size_t kPage = 500;

// Any value outside the three named cases falls through to "changed".
std::string_view change_name(repo::Change change) {
  switch (change) {
    case repo::Change::Added: return "added";
    case repo::Change::Changed: return "changed";
    case repo::Change::Removed: return "removed";
  }
  return "changed";
}

std::string oneline(const Context& context, const repo::CheckinInfo& info) {
  std::string names;
  // Tags are joined into one suffix, so v1 and rc give " (v1, rc)", and no tags give no
  // parentheses at all.
  for (const auto& t : info.tags) names += (names.empty() ? " (" : ", ") + t;
  if (!names.empty()) names = context.paint(names + ")", Colour::Cyan);
  // Only the first comment line is shown; without a newline, npos keeps the whole comment.
  const auto nl = info.comment.find('\n');
  return context.paint(short_hash(info.hash), Colour::Yellow) + " " + format_time(info.mtime) + " " +
         info.user + " [" + info.branch + "]" + names + " " + info.comment.substr(0, nl);
}

Outcome<int> run(Context& context, const Options& options) {
  // -n 0 is refused, and leaving -n out means no limit.
  if (options.limit && *options.limit == 0) return usage("-n takes a count of at least 1");
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  // The pager starts only for text output, so JSON is written unpaged.
  if (!options.json) context.start_pager();

  repo::LogQuery query;
  query.branch = options.branch;
  // SIZE_MAX stands for no limit.
  const std::size_t wanted = options.limit.value_or(SIZE_MAX);
  std::size_t shown = 0;
  std::optional<std::string> next;
  Json list = Json::array();

  if (options.file) {
    do {
      // Each request asks for at most kPage entries and never more than remain; with full pages,
      // -n 1200 asks for 500, 500, then 200.
      query.limit = std::min(kPage, wanted - shown);
      query.after = next;
      auto page = repo::file_history(session->repo, *options.file, query);
      if (!page) return fail(page.error());
      for (const auto& e : page->events) {
        if (options.json) {
          list.push_back(Json{{"checkin", checkin_json(e.checkin)},
                              {"change", change_name(e.change)},
                              {"hash", e.file_hash.empty() ? Json(nullptr) : Json(e.file_hash)}});
        } else if (options.oneline) {
          context.line(oneline(context, e.checkin) + "  (" + std::string(change_name(e.change)) + ")");
        } else {
          context.write(checkin_text(context, e.checkin) + "\n    " + std::string(change_name(e.change)) +
                        ": " + display_path(*options.file) + "\n\n");
        }
      }
      shown += page->events.size();
      next = page->next;
    } while (next && shown < wanted);
    if (options.json)
      context.json(
          Json{{"file", *options.file}, {"entries", list}, {"next", next ? Json(*next) : Json(nullptr)}});
    return kExitOk;
  }

  do {
    query.limit = std::min(kPage, wanted - shown);
    query.after = next;
    auto page = repo::log(session->repo, query);
    if (!page) return fail(page.error());
    for (const auto& c : page->checkins) {
      if (options.json) {
        list.push_back(checkin_json(c));
      } else if (options.oneline) {
        context.line(oneline(context, c));
      } else {
        context.write(checkin_text(context, c) + "\n");
      }
    }
    shown += page->checkins.size();
    next = page->next;
  } while (next && shown < wanted);
  if (options.json) context.json(Json{{"checkins", list}, {"next", next ? Json(*next) : Json(nullptr)}});
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("-n,--limit", options->limit, "Show at most N check-ins")->type_name("N");
  app.add_option("--branch", options->branch, "Only check-ins on this branch")->type_name("B");
  app.add_flag("--oneline", options->oneline, "One line per check-in");
  app.add_flag("--json", options->json, "Print one JSON document");
  app.add_option("file", options->file, "Only check-ins that changed this stored file");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command log_command() { return {"log", "List check-ins, newest first", &setup, false}; }

}  // namespace vorn::cli
