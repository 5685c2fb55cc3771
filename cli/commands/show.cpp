// caldrex show [CHECKIN] [--stat]: one check-in (default: the working
// folder's, else the tip of trunk): its details, children, and its diff
// against its first parent (every file added for the first check-in).
//
// --json: {"checkin": check-in record,"children":[hash],"files":[{"name","hash"}],
// "diff": as diff --json}.
#include "command.hpp"
#include "diff_output.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

namespace repo = core::repo;

// Shows one check-in with its details, children and changes. run resolves the check-in, reads its
// details, then builds the file diffs. With a parent it uses repo::diff_checkins against the first
// parent. With no parents it diffs every manifest file against nothing under the default DiffQuery
// caps. One list feeds the JSON diff, the text output and --stat.
struct Options {
  std::optional<std::string> checkin;
  bool stat = false;
  bool json = false;
};

Outcome<int> run(Context& context, const Options& options) {
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  auto chosen = chosen_checkin(*session, options.checkin);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (!*chosen) return fail("the repository has no check-ins");
  const std::string hash = std::move(**chosen);
  auto details = repo::checkin_details(session->repo, hash);
  if (!details) return fail(details.error(), "cannot read check-in " + short_hash(hash));

  std::vector<repo::FileDiff> files;
  bool truncated = false;
  std::optional<std::string> parent;
  // Only the first parent is compared, so a check-in with several parents shows its changes
  // against that one alone.
  if (!details->info.parents.empty()) {
    parent = details->info.parents.front();
    auto diff = repo::diff_checkins(session->repo, *parent, hash);
    if (!diff) return fail(diff.error(), "cannot compare with the parent");
    files = std::move(diff->files);
    truncated = diff->truncated;
  } else {
    const repo::DiffQuery query;
    std::uint64_t total = 0;
    for (const auto& f : details->manifest.files) {
      // The same caps as a check-in comparison apply: at most max_files entries, then truncated is
      // set.
      if (files.size() >= query.max_files) {
        truncated = true;
        break;
      }
      auto size = session->repo.artifact_size(f.hash);
      if (!size) return fail(size.error(), "cannot read " + display_path(f.name));
      // The running total includes files already too large, so once it passes max_total_bytes,
      // every later file is listed without content.
      total += *size;
      repo::FileDiff added;
      if (*size > query.max_file_bytes || total > query.max_total_bytes) {
        added.name = f.name;
        added.change = repo::Change::Added;
        added.new_size = *size;
        added.too_large = true;
      } else {
        auto content = session->repo.read_artifact(f.hash);
        if (!content) return fail(content.error(), "cannot read " + display_path(f.name));
        added = repo::diff_contents(f.name, nullptr, std::make_shared<const std::string>(std::move(*content)),
                                    query);
      }
      // The hash is set on both branches, so too-large files still carry it.
      added.new_hash = f.hash;
      files.push_back(std::move(added));
    }
  }

  if (options.json) {
    Json list = Json::array();
    // files lists the whole manifest, while diff holds only what changed from the parent.
    for (const auto& f : details->manifest.files) list.push_back(Json{{"name", f.name}, {"hash", f.hash}});
    context.json(Json{{"checkin", checkin_json(details->info)},
                      {"children", details->children},
                      {"files", list},
                      {"diff", diff_json(parent, hash, files, truncated)}});
    return kExitOk;
  }
  context.start_pager();
  std::string text = checkin_text(context, details->info);
  // Each child line goes in just before the Author: line, so children keep their order and sit
  // above it.
  for (const auto& child : details->children) text.insert(text.find("Author:"), "Child:  " + child + "\n");
  context.write(text + "\n");
  context.write(options.stat ? stat_text(context, files) : unified_text(context, files));
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("checkin", options->checkin, "A hash, unique prefix, branch or tag");
  app.add_flag("--stat", options->stat, "A line per file instead of the whole diff");
  app.add_flag("--json", options->json, "Print one JSON document");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command show_command() { return {"show", "Show one check-in and its changes", &setup}; }

}  // namespace vorn::cli
