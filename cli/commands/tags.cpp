// caldrex tags [--json]: every tag with its check-in and when it was made.
//
// --json: [{"name","checkin","time"}].
#include "command.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

// Lists every tag of the session's repository, either as one JSON array of name, check-in and
// formatted time, or as aligned text lines. setup binds the --json flag to an Options object that
// it shares with the returned runner, so the value parsed from the command line is read only when
// run is called later.
struct Options {
  bool json = false;
};

Outcome<int> run(Context& context, const Options& options) {
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto tags = core::repo::tags(session->repo);
  if (!tags) return fail(tags.error());
  if (options.json) {
    Json list = Json::array();
    for (const auto& t : *tags) {
      list.push_back(Json{{"name", t.name}, {"checkin", t.checkin}, {"time", format_time(t.mtime)}});
    }
    context.json(list);
    return kExitOk;
  }
  // Names are padded to the longest one so the hash column lines up; with no tags, width stays 0
  // and nothing is printed.
  std::size_t width = 0;
  for (const auto& t : *tags) width = std::max(width, t.name.size());
  for (const auto& t : *tags) {
    std::string name = t.name;
    name.resize(width, ' ');
    context.line(context.paint(name, Colour::Cyan) + "  " +
                 context.paint(short_hash(t.checkin), Colour::Yellow) + "  " + format_time(t.mtime));
  }
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_flag("--json", options->json, "Print one JSON document");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

// The false is the command's hashes flag, so the digest library is not loaded ahead for this
// command.
Command tags_command() { return {"tags", "List the tags", &setup, false}; }

}  // namespace vorn::cli
