// caldrex ls [CHECKIN] [-l] [--json] [-z]: the files of a check-in (default:
// the working folder's, else the tip of trunk), one name a line; -l adds
// each file's size and hash.
//
// --json: {"checkin" (or null),"files":[{"name","hash","size"}]}.
#include "command.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

// Prints the files of the check-in picked by chosen_checkin, as plain names, as a padded
// size-and-hash listing, or as JSON. Sizes are looked up in the store only when -l or --json needs
// them, one lookup per file. Any failed lookup stops the command before anything is printed.
struct Options {
  std::optional<std::string> checkin;
  bool long_form = false;
  bool json = false;
  bool nul = false;
};

Outcome<int> run(Context& context, const Options& options) {
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto chosen = chosen_checkin(*session, options.checkin);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  std::optional<std::string> hash = std::move(*chosen);
  std::vector<core::artifact::ManifestFile> files;
  // An unset hash means there is no check-in to list. files then stays empty, so text prints
  // nothing and JSON reports a null checkin.
  if (hash) {
    auto read = checkin_files(session->repo, *hash);
    if (!read) return std::unexpected(std::move(read.error()));
    files = std::move(*read);
  }
  // sizes is kept parallel to files, and its entries stay zero when no size was read.
  std::vector<std::uint64_t> sizes(files.size());
  if (options.json || options.long_form) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto size = session->repo.artifact_size(files[i].hash);
      if (!size) return fail(size.error(), "cannot read " + display_path(files[i].name));
      sizes[i] = *size;
    }
  }
  if (options.json) {
    Json list = Json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
      list.push_back(Json{{"name", files[i].name}, {"hash", files[i].hash}, {"size", sizes[i]}});
    }
    context.json(Json{{"checkin", hash ? Json(*hash) : Json(nullptr)}, {"files", list}});
    return kExitOk;
  }
  std::size_t width = 0;
  // The width is the digit count of the longest size, so sizes 7 and 1234 give width 4 and print
  // as "   7" and "1234".
  for (auto s : sizes) width = std::max(width, std::to_string(s).size());
  // Under -l, the size and short hash go before the name on the same line.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (options.long_form) {
      std::string size = std::to_string(sizes[i]);
      size.insert(0, width - size.size(), ' ');
      context.write(size + " " + context.paint(short_hash(files[i].hash), Colour::Yellow) + " ");
    }
    context.write(path_line(files[i].name, options.nul));
  }
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("checkin", options->checkin, "A hash, unique prefix, branch or tag");
  app.add_flag("-l,--long", options->long_form, "Show each file's size and hash");
  app.add_flag("--json", options->json, "Print one JSON document");
  app.add_flag("-z", options->nul, "End each name with NUL and print it as it is");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command ls_command() { return {"ls", "List the files of a check-in", &setup}; }

}  // namespace vorn::cli
