// caldrex diff [CHECKIN [CHECKIN]]: the working folder against its check-in
// (no argument), a check-in against the working folder (one), or two
// check-ins (two), as a unified diff; --stat for a summary, --exit-code (or
// --quiet, which prints nothing) to exit 1 when there are differences.
//
// --json: {"from","to" (null for the working folder),"files":[{"name","status",
// "old_hash","new_hash","old_size","new_size","binary","too_large","added",
// "removed","hunks":[{"old_start","old_count","new_start","new_count","lines"}]}],
// "truncated"}.
#include <unordered_map>

#include "command.hpp"
#include "diff_output.hpp"
#include "location.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

namespace repo = core::repo;

// Compares two sets of files and prints the result as a unified diff, a --stat summary or JSON.
// With two check-ins, run asks repo::diff_checkins for the comparison. Otherwise
// against_working_folder builds it from the working status scan, reading old content from the
// store and new content from disk. Both paths fill one Differences value, where size caps mark
// oversized files too_large and a file-count cap sets truncated.
struct Options {
  std::vector<std::string> checkins;
  bool stat = false;
  bool exit_code = false;
  bool quiet = false;
  bool json = false;
  int context = 3;
};

// from is unset for an empty base hash, and to is unset when the new side is the working folder.
struct Differences {
  std::optional<std::string> from, to;
  std::vector<repo::FileDiff> files;
  bool truncated = false;
};

// The files of check-in `base` against the working folder.
Outcome<Differences> against_working_folder(const Context& context, const Session& session,
                                            const WorkState& work, const std::string& base,
                                            const repo::DiffQuery& query) {
  Differences out;
  // An empty base hash is reported as no check-in, which is null in JSON.
  out.from = base.empty() ? std::nullopt : std::optional<std::string>(base);
  auto status = working_status(context, &session.repo, work, nullptr);
  if (!status) return std::unexpected(std::move(status.error()));
  std::vector<core::artifact::ManifestFile> base_files = status->checkin;
  std::vector<StatusEntry> changes = status->changes;
  // The status already holds the checked-out check-in's files and changes. For any other base,
  // that check-in's manifest is read and compared with the same scan, so the disk is scanned only
  // once.
  if (base != work.checkin) {
    auto files = checkin_files(session.repo, base);
    if (!files) return std::unexpected(std::move(files.error()));
    base_files = std::move(*files);
    changes = compare(work.top, base_files, status->scan);
  }
  // Both maps hold views and pointers into base_files and status, which outlive the loop.
  std::unordered_map<std::string_view, const core::artifact::ManifestFile*> old_by_name;
  for (const auto& f : base_files) old_by_name.emplace(f.name, &f);
  std::unordered_map<std::string_view, const ScannedFile*> new_by_name;
  for (const auto& f : status->scan.files) new_by_name.emplace(f.name, &f);
  auto reader = FolderReader::open(work.top);
  if (!reader) return std::unexpected(std::move(reader.error()));

  // The sum includes files already marked too large, so once it passes max_total_bytes, every
  // later file is also listed without content.
  std::uint64_t total = 0;
  for (const auto& c : changes) {
    // The cap is checked before adding, so at most max_files entries appear, and truncated means
    // another change remained.
    if (out.files.size() >= query.max_files) {
      out.truncated = true;
      break;
    }
    // Only Added and Changed have a file on disk, so Removed and Missing leave new_file null and
    // are recorded as Removed.
    const auto* old_file = c.state == FileState::Added ? nullptr : old_by_name.at(c.name);
    const auto* new_file =
        c.state == FileState::Added || c.state == FileState::Changed ? new_by_name.at(c.name) : nullptr;
    std::uint64_t old_size = 0;
    if (old_file != nullptr) {
      auto size = session.repo.artifact_size(old_file->hash);
      if (!size) return fail(size.error(), "cannot read " + display_path(c.name));
      old_size = *size;
    }
    const std::uint64_t new_size = new_file ? new_file->stat.size : 0;
    total += old_size + new_size;
    // For example, with a per-file cap of 1000, a change from 400 to 1200 bytes is too large even
    // though the old side fits.
    if (std::max(old_size, new_size) > query.max_file_bytes || total > query.max_total_bytes) {
      repo::FileDiff big;
      big.name = c.name;
      big.change = !old_file   ? repo::Change::Added
                   : !new_file ? repo::Change::Removed
                               : repo::Change::Changed;
      big.old_hash = old_file ? old_file->hash : "";
      big.new_hash = new_file ? new_file->hash : "";
      big.old_size = old_size;
      big.new_size = new_size;
      big.too_large = true;
      out.files.push_back(std::move(big));
      continue;
    }
    // A null pointer stands for the side that does not exist.
    std::shared_ptr<const std::string> old_content, new_content;
    if (old_file != nullptr) {
      auto content = session.repo.read_artifact(old_file->hash);
      if (!content) return fail(content.error(), "cannot read " + display_path(c.name));
      old_content = std::make_shared<const std::string>(std::move(*content));
    }
    if (new_file != nullptr) {
      auto content = reader->read(c.name, std::nullopt);
      if (!content) return std::unexpected(std::move(content.error()));
      new_content = std::make_shared<const std::string>(std::move(*content));
    }
    auto diff = repo::diff_contents(c.name, old_content, new_content, query);

    out.files.push_back(std::move(diff));
  }
  return out;
}

Outcome<int> run(Context& context, const Options& options) {
  if (options.checkins.size() > 2) return usage("diff takes at most two check-ins");
  if (options.context < 0 || options.context > 100) return usage("--context takes 0 to 100 lines");
  auto session = open_session(context, false);
  if (!session) return std::unexpected(std::move(session.error()));
  repo::DiffQuery query;
  query.context = options.context;

  Differences diffs;
  // Two check-ins never touch the working folder, so this branch works outside one.
  if (options.checkins.size() == 2) {
    auto from = resolve(*session, options.checkins[0]);
    if (!from) return std::unexpected(std::move(from.error()));
    auto to = resolve(*session, options.checkins[1]);
    if (!to) return std::unexpected(std::move(to.error()));
    auto result = repo::diff_checkins(session->repo, *from, *to, query);
    if (!result) return fail(result.error(), "cannot compare the check-ins");
    diffs = Differences{*from, *to, std::move(result->files), result->truncated};
  } else {
    if (!session->work) {
      return fail(
          "comparing with the working folder needs one: run in a working folder, or give two check-ins");
    }
    // A single argument replaces only the base, and the working folder stays the new side either
    // way.
    std::string base = session->work->checkin;
    if (options.checkins.size() == 1) {
      auto resolved = resolve(*session, options.checkins[0]);
      if (!resolved) return std::unexpected(std::move(resolved.error()));
      base = std::move(*resolved);
    }
    auto result = against_working_folder(context, *session, *session->work, base, query);
    if (!result) return std::unexpected(std::move(result.error()));
    diffs = std::move(*result);
  }

  const bool differ = !diffs.files.empty();
  // --quiet suppresses JSON too, but it still sets the exit status.
  if (!options.quiet) {
    if (options.json) {
      context.json(diff_json(diffs.from, diffs.to, diffs.files, diffs.truncated));
    } else {
      context.start_pager();
      // With --stat and no differences nothing is written.
      context.write(options.stat ? (differ ? stat_text(context, diffs.files) : "")
                                 : unified_text(context, diffs.files));
      if (diffs.truncated) context.message("more files differ than are shown");
    }
  }
  // For example, with --exit-code, one changed file gives kExitFailure. Without --exit-code or
  // --quiet the status is always kExitOk.
  return (options.exit_code || options.quiet) && differ ? kExitFailure : kExitOk;
}

Runner setup(CLI::App& app) {
  // The shared_ptr lets CLI11 fill the fields during parsing while the returned runner reads the
  // same object afterwards.
  auto options = std::make_shared<Options>();
  app.add_option("checkins", options->checkins, "Zero, one or two check-ins (hash, prefix, branch or tag)");
  app.add_flag("--stat", options->stat, "A line per file with its count of changed lines");
  app.add_flag("--exit-code", options->exit_code, "Exit 1 when there are differences");
  app.add_flag("-q,--quiet", options->quiet, "Print nothing; exit 1 when there are differences");
  app.add_option("-U,--context", options->context, "Lines of context around each change (default 3)")
      ->type_name("N");
  app.add_flag("--json", options->json, "Print one JSON document");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command diff_command() { return {"diff", "Show differences as a unified diff", &setup}; }

}  // namespace vorn::cli
