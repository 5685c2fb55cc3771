// caldrex cat FILE [-r CHECKIN]: one stored file's content, bytes exactly as
// stored, from a check-in (default: the working folder's, else the tip of trunk).
#include <algorithm>

#include "command.hpp"
#include "location.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

struct Options {
  std::string file;
  std::optional<std::string> checkin;
};

Outcome<int> run(Context& context, const Options& options) {
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto chosen = chosen_checkin(*session, options.checkin);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  std::optional<std::string> hash = std::move(*chosen);
  if (!hash) return fail("the repository has no check-ins");
  auto files = checkin_files(session->repo, *hash);
  if (!files) return std::unexpected(std::move(files.error()));
  std::string name = options.file;
  // Inside a working folder a path may be given relative to where we are.
  if (session->work && options.file.find('/') == std::string::npos) {
    std::error_code ec;
    const auto here = std::filesystem::relative(start_folder(context.options), session->work->top, ec);
    if (!ec && !here.empty() && here != ".") name = (here / options.file).generic_string();
    if (std::none_of(files->begin(), files->end(), [&](const auto& f) { return f.name == name; }))
      name = options.file;
  }
  const auto found =
      std::find_if(files->begin(), files->end(), [&](const auto& f) { return f.name == name; });
  if (found == files->end()) {
    return fail("no file " + display_path(options.file) + " in check-in " + short_hash(*hash));
  }
  auto content = session->repo.read_artifact(found->hash);
  if (!content) return fail(content.error(), "cannot read " + display_path(found->name));
  context.write(*content);
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("file", options->file, "The stored file's name")->required();
  app.add_option("-r,--checkin", options->checkin, "The check-in (hash, prefix, branch or tag)")
      ->type_name("CHECKIN");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command cat_command() { return {"cat", "Print one stored file, bytes exactly", &setup}; }

}  // namespace vorn::cli
