// caldrex verify [-R REPO] [--json]: the store's integrity check. Prints one
// line per problem and exits 1 when the repository is unsound.
//
// --json: {"problems":[{"artifact","problem"}]}.
#include "command.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

struct Options {
  bool json = false;
};

Outcome<int> run(Context& context, const Options& options) {
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto problems = core::repo::verify(session->repo);
  if (!problems) return fail(problems.error(), "cannot verify");
  if (options.json) {
    Json list = Json::array();
    for (const auto& p : *problems) list.push_back(Json{{"artifact", p.artifact}, {"problem", p.what}});
    context.json(Json{{"problems", list}});
  } else {
    for (const auto& p : *problems) context.line(p.artifact + ": " + p.what);
    if (problems->empty()) context.message("the repository is sound");
  }
  return problems->empty() ? kExitOk : kExitFailure;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_flag("--json", options->json, "Print one JSON document");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command verify_command() { return {"verify", "Check the repository's integrity", &setup}; }

}  // namespace vorn::cli
