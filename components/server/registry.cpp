/*
 * Hands out read-only repository handles by name, one per request, and takes them back for reuse.
 * lease checks the name and stats the database, then finds or makes the name's Slot under the
 * registry lock. It then compares the file's device and inode with the slot's under the slot's own
 * lock. If they differ, the idle handles are dropped, the generation is bumped and the slot gets a
 * fresh RepoCaches. A handle is opened only when none is idle, and no lock is held while it is
 * opened. When a Lease is destroyed, it puts its handle back only if the generation is still the
 * one it was leased under and there is room. scan lists the candidate folders independently of any
 * slot.
 */
#include "registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::server {

namespace fs = std::filesystem;

// All fields are read and written under `mutex`. Slots are shared by pointer with live leases, so
// a lease outlives nothing it uses.
struct RepoRegistry::Slot {
  std::mutex mutex;
  // The database file the idle handles were opened on.
  dev_t device = 0;
  ino_t inode = 0;
  // Bumped each time the file is found replaced. A lease compares the value it was leased under
  // with this one to learn whether its handle still belongs to the current file.
  std::uint64_t generation = 0;
  std::size_t max_idle = 0;
  std::vector<std::unique_ptr<core::repo::Repository>> idle;
  // Leases hold their own pointer, so a set replaced here lives on until the last lease that uses
  // it ends.
  std::shared_ptr<RepoCaches> caches = std::make_shared<RepoCaches>();
};

std::optional<std::uint64_t> SizeCache::find(std::string_view hash) {
  std::lock_guard lock(mutex_);
  auto it = sizes_.find(hash);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void SizeCache::keep(std::string_view hash, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  // When full, the whole map is emptied rather than one entry evicted. emplace leaves an existing
  // entry for the same hash unchanged.
  if (sizes_.size() >= max_entries_) sizes_.clear();
  sizes_.emplace(std::string(hash), size);
}

RepoRegistry::Lease::~Lease() {
  // A moved-from Lease has null pointers and gives nothing back.
  if (!slot_ || !repo_) return;
  // Declared outside the locked block, so a handle that is not kept is closed after the slot's
  // lock is released and other leases are not held up by the close.
  std::unique_ptr<core::repo::Repository> closing;
  {
    std::lock_guard lock(slot_->mutex);
    if (generation_ == slot_->generation && slot_->idle.size() < slot_->max_idle) {
      slot_->idle.push_back(std::move(repo_));
    } else {
      closing = std::move(repo_);
    }
  }
}

RepoRegistry::RepoRegistry(fs::path root, RegistrySettings settings)
    : root_(std::move(root)), settings_(settings) {
  pool_settings_.busy_timeout = settings_.busy_timeout;
  // A handle belongs to one request at a time, so a checkout never waits on
  // another request; only opening the file may take a moment.
  pool_settings_.checkout_timeout = std::max(settings_.busy_timeout, std::chrono::milliseconds(1000));
}

bool RepoRegistry::valid_name(std::string_view name) {
  // Rejecting "/", ".", ".." and NUL keeps folder(name) a single entry directly under root_.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::shared_ptr<RepoRegistry::Slot> RepoRegistry::slot_for(const std::string& name) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty pointer for a new name, which is filled once here. Slots are never
  // removed.
  auto& slot = slots_[name];
  if (!slot) {
    slot = std::make_shared<Slot>();
    slot->max_idle = settings_.idle_handles;
  }
  return slot;
}

std::expected<RepoRegistry::Lease, RpcFault> RepoRegistry::lease(std::string_view name_view) {
  const std::string name(name_view);
  const std::string unknown = "unknown repository '" + name + "'";
  if (!valid_name(name)) return std::unexpected(not_found(unknown));
  const fs::path db = folder(name) / "db.caldrex";
  struct stat st {};
  // stat follows symbolic links. Only a missing entry on the path counts as an unknown repository;
  // any other errno becomes an internal fault with its text.
  if (::stat(db.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(not_found(unknown));
    return std::unexpected(internal("cannot read repository '" + name + "': " + std::strerror(errno)));
  }
  // A directory or other non-regular entry named db.caldrex is treated as no repository.
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_found(unknown));

  auto slot = slot_for(name);
  std::uint64_t generation = 0;
  std::unique_ptr<core::repo::Repository> repo;
  std::shared_ptr<RepoCaches> caches;
  std::vector<std::unique_ptr<core::repo::Repository>> stale;
  {
    std::lock_guard lock(slot->mutex);
    // A new slot starts at device 0 and inode 0. Its first lease therefore takes this branch,
    // records the file and raises the generation to 1.
    if (slot->device != st.st_dev || slot->inode != st.st_ino) {
      // Replaced on disk: handles on the old file answer for a repository
      // that is no longer there.
      stale = std::move(slot->idle);
      // A moved-from vector is valid but unspecified, so it is cleared to be surely empty.
      slot->idle.clear();
      slot->device = st.st_dev;
      slot->inode = st.st_ino;
      ++slot->generation;
      slot->caches = std::make_shared<RepoCaches>();
    }
    generation = slot->generation;
    caches = slot->caches;
    if (!slot->idle.empty()) {
      repo = std::move(slot->idle.back());
      slot->idle.pop_back();
    }
  }
  // The stale handles are closed here, after the slot's lock is released.
  stale.clear();
  // No lock is held while the file is opened, so a slow open delays only this request.
  if (!repo) {
    auto opened = core::repo::Repository::open_readonly(db, pool_settings_);
    if (!opened) return std::unexpected(from_store(opened.error(), name));
    repo = std::make_unique<core::repo::Repository>(std::move(*opened));
  }
  return Lease(std::move(slot), std::move(repo), generation, name, std::move(caches));
}

std::expected<std::vector<FolderEntry>, RpcFault> RepoRegistry::scan() const {
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) return std::unexpected(internal("cannot read " + root_.string() + ": " + ec.message()));
  std::vector<FolderEntry> out;
  // increment with an error code reports a failing read in `ec` instead of throwing, and it is
  // checked at the top of each pass.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(internal("cannot read " + root_.string() + ": " + ec.message()));
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    std::error_code e;
    // status follows links. A dangling link gives no_such_file_or_directory, falls through as "not
    // a directory" and is skipped. A link loop gives another error and is listed with its message.
    const auto status = fs::status(it->path(), e);
    if (e && e != std::errc::no_such_file_or_directory) {
      out.push_back({name, e.message()});
      continue;
    }
    if (!fs::is_directory(status)) continue;
    // The error code is reused. The overload taking an error code clears it on success, so an
    // earlier value does not leak into this check.
    const auto db = fs::status(it->path() / "db.caldrex", e);
    if (e && e != std::errc::no_such_file_or_directory) {
      out.push_back({name, e.message()});
      continue;
    }
    if (fs::is_regular_file(db)) out.push_back({name, std::nullopt});
  }
  // Directory order is unspecified, so the listing is sorted by name for a stable answer.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace vorn::server
