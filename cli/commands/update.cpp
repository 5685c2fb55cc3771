// caldrex update: moves an unchanged working folder to the tip of its branch,
// writing only the files that differ and removing those that are gone.
// Refuses, naming them, when files in the working folder changed. The new
// check-in's names are checked before anything is written, and the recorded
// check-in moves only once every file is in place.
#include <algorithm>
#include <unordered_map>

#include "command.hpp"
#include "location.hpp"
#include "session.hpp"
#include "tree_writer.hpp"

namespace vorn::cli {

namespace {

// Moves the working folder to the latest check-in of its branch. run checks three things in order:
// whether the folder is already at the tip, whether it has local changes, and whether the target
// holds unsafe names. It then works out which files to write (new, or with a different hash) and
// which to remove (in the old check-in only), and applies both through FolderWriter. Only after
// that does it record the new check-in in the work state and the stat cache. A write failure
// therefore leaves the recorded check-in as it was, and status can show the partial update.
struct Options {};

Outcome<int> run(Context& context, const Options&) {
  auto work = require_working_folder(context, "update");
  if (!work) return std::unexpected(std::move(work.error()));
  auto repo = open_repository(work->database, false);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto tip = core::repo::latest_checkin(*repo, work->branch);
  if (!tip) return fail(tip.error());
  // A branch with no check-in yet (a null tip) counts as already at the tip; the hash in
  // parentheses is left out when the folder records no check-in.
  if (!*tip || (*tip)->hash == work->checkin) {
    context.line("Already at the tip of " + work->branch +
                 (work->checkin.empty() ? std::string() : " (" + short_hash(work->checkin) + ")"));
    return kExitOk;
  }

  auto status = working_status(context, &*repo, *work, nullptr);
  if (!status) return std::unexpected(std::move(status.error()));
  if (!status->changes.empty()) {
    std::string names;
    // At most five changed files are named; eight changes, for example, show five names followed
    // by " and 3 more".
    const std::size_t shown = std::min<std::size_t>(status->changes.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) {
      names += (i ? ", " : "") + display_path(status->changes[i].name) + " (" +
               std::string(state_name(status->changes[i].state)) + ")";
    }
    if (status->changes.size() > shown)
      names += " and " + std::to_string(status->changes.size() - shown) + " more";
    return fail("the working folder has changes, so it cannot be updated: " + names +
                "; commit them (to a new branch with --branch) or undo them first");
  }

  auto target = checkin_files(*repo, (*tip)->hash);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto problem = unsafe_names(*target)) {
    return fail("refusing to update to " + short_hash((*tip)->hash) + ": " + *problem);
  }
  // The keys and values are views into status->checkin, which outlives the map. Each target file
  // that is found is erased, so whatever remains is in the old check-in only and must be removed.
  // Example: old {a:h1, b:h2} and target {a:h1, c:h3} write c and remove b.
  std::unordered_map<std::string_view, std::string_view> old_hashes;
  for (const auto& f : status->checkin) old_hashes.emplace(f.name, f.hash);
  std::vector<core::artifact::ManifestFile> to_write;
  for (const auto& f : *target) {
    const auto it = old_hashes.find(f.name);
    if (it == old_hashes.end() || it->second != f.hash) to_write.push_back(f);
    if (it != old_hashes.end()) old_hashes.erase(it);
  }
  std::vector<std::string> to_remove;
  for (const auto& [name, hash] : old_hashes) to_remove.emplace_back(name);
  // The order of the unordered map is unspecified; sorting gives the removals a fixed order.
  std::sort(to_remove.begin(), to_remove.end());

  StatCache cache = StatCache::load(work->top);
  {
    FolderWriter writer(work->top);
    Progress progress("updating");
    if (auto r = write_stored_files(*repo, to_write, writer, cache, progress, std::nullopt); !r) {
      return fail(r.error().message +
                  " (the working folder is partly updated; 'caldrex status' shows what differs)");
    }
    for (const auto& name : to_remove) {
      if (auto r = writer.remove(name); !r) return std::unexpected(std::move(r.error()));
      cache.erase(name);
    }
  }
  WorkState next = *work;
  next.checkin = (*tip)->hash;
  // The state is written only after every file is in place; if writing it fails, the stat cache is
  // not updated either.
  if (auto r = write_state(next); !r) return std::unexpected(std::move(r.error()));
  cache.set_checkin(next.checkin, status->database, *target);
  (void)cache.save(work->top);
  context.line("Updated to " + short_hash(next.checkin) + " (branch " + next.branch +
               "): " + std::to_string(to_write.size()) + " written, " + std::to_string(to_remove.size()) +
               " removed");
  return kExitOk;
}

Runner setup(CLI::App&) {
  return [](Context& context) { return run(context, Options{}); };
}

}  // namespace

Command update_command() {
  return {"update", "Move an unchanged working folder to the tip of its branch", &setup};
}

}  // namespace vorn::cli
