// caldrex status [--json] [-z]: the working folder's files against its
// check-in: added, changed, removed (something not stored is at its path:
// ignored, a link, a folder) and missing (nothing is there). Prints nothing
// when nothing changed.
//
// --json: {"repository","checkin" (or null),"branch","files":[{"name","status"}],
// "skipped":[{"name","what"}]}.
#include "command.hpp"
#include "location.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

struct Options {
  bool json = false;
  bool nul = false;
};

Colour colour_of(FileState state) {
  switch (state) {
    case FileState::Added: return Colour::Green;
    case FileState::Changed: return Colour::Yellow;
    case FileState::Removed:
    case FileState::Missing: return Colour::Red;
  }
  return Colour::Bold;
}

Outcome<int> run(Context& context, const Options& options) {
  auto work = require_working_folder(context, "status");
  if (!work) return std::unexpected(std::move(work.error()));
  // The repository is opened only when the stat cache lacks the check-in's file list.
  auto status = working_status(context, nullptr, *work, nullptr);
  if (!status) return std::unexpected(std::move(status.error()));

  if (options.json) {
    Json files = Json::array();
    for (const auto& c : status->changes)
      files.push_back(Json{{"name", c.name}, {"status", state_name(c.state)}});
    Json skipped = Json::array();
    for (const auto& s : status->scan.skipped) skipped.push_back(Json{{"name", s.name}, {"what", s.what}});
    context.json(Json{{"repository", work->database.string()},
                      {"checkin", work->checkin.empty() ? Json(nullptr) : Json(work->checkin)},
                      {"branch", work->branch},
                      {"files", files},
                      {"skipped", skipped}});
    return kExitOk;
  }
  for (const auto& c : status->changes) {
    std::string label(state_name(c.state));
    label.resize(8, ' ');
    context.write(context.paint(label, colour_of(c.state)) + " " + path_line(c.name, options.nul));
  }
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_flag("--json", options->json, "Print one JSON document");
  app.add_flag("-z", options->nul, "End each line with NUL and print names as they are");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command status_command() { return {"status", "Show what changed in the working folder", &setup, false}; }

}  // namespace vorn::cli
