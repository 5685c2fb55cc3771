// caldrex branches [--json]: every branch with its tip; in a working folder
// its own branch is marked with "*".
//
// --json: [{"name","tip","time","current"}].
#include "command.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

// Filled by CLI11 while the command line is parsed, then read by run.
struct Options {
  bool json = false;
};

Outcome<int> run(Context& context, const Options& options) {
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto branches = core::repo::branches(session->repo);
  if (!branches) return fail(branches.error());
  // Outside a working folder current is empty, and no branch is marked.
  const std::string current = session->work ? session->work->branch : "";
  if (options.json) {
    Json list = Json::array();
    for (const auto& b : *branches) {
      list.push_back(Json{
          {"name", b.name}, {"tip", b.tip}, {"time", format_time(b.mtime)}, {"current", b.name == current}});
    }
    context.json(list);
    return kExitOk;
  }
  // Names are padded to the longest before painting, so colour codes do not upset the columns:
  // with "trunk" and "feature-x", trunk gets four spaces.
  std::size_t width = 0;
  for (const auto& b : *branches) width = std::max(width, b.name.size());
  for (const auto& b : *branches) {
    std::string name = b.name;
    name.resize(width, ' ');
    context.line(std::string(b.name == current ? "* " : "  ") + context.paint(name, Colour::Green) + "  " +
                 context.paint(short_hash(b.tip), Colour::Yellow) + "  " + format_time(b.mtime));
  }
  return kExitOk;
}

Runner setup(CLI::App& app) {
  // Shared so the options outlive setup: the parser writes them and the returned runner reads them
  // later.
  auto options = std::make_shared<Options>();
  app.add_flag("--json", options->json, "Print one JSON document");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

// false: listing branches never hashes, so the digest library is not loaded early.
Command branches_command() { return {"branches", "List the branches and their tips", &setup, false}; }

}  // namespace vorn::cli
