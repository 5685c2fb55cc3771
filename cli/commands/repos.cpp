// caldrex repos [--json]: the repositories under the data folder, each with
// its description and latest check-in. A repository that cannot be read is
// listed with its error and makes the exit status 1.
//
// --json: [{"name","path","description" (or null),"latest": check-in record
// or null}], a broken one as {"name","path","error"}.
#include <algorithm>

#include "command.hpp"
#include "location.hpp"
#include "session.hpp"
#include "vorn/core/repo/history.hpp"
#include "vorn/core/repo/metadata.hpp"

namespace vorn::cli {

namespace {

namespace fs = std::filesystem;

// Finds repository folders under the data folder, reads each into an Entry, and prints them as
// text or JSON. A folder counts only if its name does not start with a dot and it holds a regular
// db.caldrex file. Every entry is read before output so the exit status can report any broken one.
// A failure is kept on its entry instead of stopping the listing.
struct Options {
  bool json = false;
};

// An entry with error set shows only its name, path and error. latest unset without an error means
// a repository with no check-ins.
struct Entry {
  std::string name;
  fs::path path;
  std::optional<std::string> description;
  std::optional<core::repo::CheckinInfo> latest;
  std::optional<std::string> error;
};

Entry read_entry(const fs::path& folder) {
  Entry entry{folder.filename().string(), folder / "db.caldrex", {}, {}, {}};
  // A missing or unreadable repo.toml leaves the description unset rather than marking the entry
  // broken.
  if (auto metadata = core::repo::read_metadata(folder / "repo.toml"))
    entry.description = metadata->description;
  auto repo = open_repository(entry.path, false);
  if (!repo) {
    entry.error = repo.error().message;
    return entry;
  }
  auto latest = core::repo::latest_checkin(*repo);
  if (!latest) {
    entry.error = latest.error().message();
    return entry;
  }
  entry.latest = std::move(*latest);
  return entry;
}

Outcome<int> run(Context& context, const Options& options) {
  auto root = data_folder();
  if (!root) return std::unexpected(std::move(root.error()));
  std::vector<fs::path> folders;
  std::error_code ec;
  // An error opening or advancing the listing ends the loop quietly, keeping the folders found so
  // far.
  for (fs::directory_iterator it(*root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code stat_ec;
    if (fs::is_regular_file(it->path() / "db.caldrex", stat_ec)) folders.push_back(it->path());
  }
  // Sorting full paths under one root orders the list by folder name.
  std::sort(folders.begin(), folders.end());
  std::vector<Entry> entries;
  for (const auto& f : folders) entries.push_back(read_entry(f));
  const bool broken =
      std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.error.has_value(); });

  if (options.json) {
    Json list = Json::array();
    for (const auto& e : entries) {
      if (e.error) {
        list.push_back(Json{{"name", e.name}, {"path", e.path.string()}, {"error", *e.error}});
        continue;
      }
      list.push_back(Json{{"name", e.name},
                          {"path", e.path.string()},
                          {"description", e.description ? Json(*e.description) : Json(nullptr)},
                          {"latest", e.latest ? checkin_json(*e.latest) : Json(nullptr)}});
    }
    context.json(list);
    return broken ? kExitFailure : kExitOk;
  }
  std::size_t width = 0;
  for (const auto& e : entries) width = std::max(width, e.name.size());
  for (const auto& e : entries) {
    std::string name = e.name;
    // Names are padded to the longest so the columns after them line up.
    name.resize(width, ' ');
    std::string text = context.paint(name, Colour::Bold) + "  ";
    if (e.error) {
      text += context.paint("error: " + *e.error, Colour::Red);
    } else if (!e.latest) {
      text += "(no check-ins)";
    } else {
      const auto nl = e.latest->comment.find('\n');
      text += context.paint(short_hash(e.latest->hash), Colour::Yellow) + " " + format_time(e.latest->mtime) +
              " " + e.latest->user + ": " + e.latest->comment.substr(0, nl);
    }
    // A broken entry's description is left out, so the error ends the line.
    if (e.description && !e.error) text += "  — " + *e.description;
    context.line(text);
  }
  return broken ? kExitFailure : kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_flag("--json", options->json, "Print one JSON document");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command repos_command() {
  return {"repos", "List the repositories and their latest check-ins", &setup, false};
}

}  // namespace vorn::cli
