// RepoRegistry: the repositories under the server's folder, by name. A name
// is a plain folder name (no "/", ".", "..", NUL) holding a db.caldrex.
// Handles stay open between requests: each request leases one handle of its
// repository for its own use, so requests to one repository run side by side
// and a repository that is locked or slow delays only its own requests. A
// database file replaced on disk (another inode) is noticed at the next
// lease; changes written into it are seen by SQLite itself. Thread-safe: the
// registry's lock is held only to find a repository's slot, never while
// opening or reading a repository.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "faults.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/history.hpp"

namespace vorn::server {

struct RegistrySettings {
  // How long a read waits for another process's write lock before failing.
  std::chrono::milliseconds busy_timeout{1000};
  // Handles kept open per repository when idle.
  std::size_t idle_handles = 4;
};

// One entry of the folder: a repository, or something that looked like one
// but could not be examined (`error` says why).
struct FolderEntry {
  std::string name;
  std::optional<std::string> error;
};

// Values derived from content-addressed data alone (a check-in's manifest
// or file list, by the check-in's hash), which never changes once written,
// kept by key up to a total cost (`cost(value)`), least recently used first
// out. Thread-safe.
template <typename T>
class KeptByHash {
 public:
  using Cost = std::size_t (*)(const T&);
  KeptByHash(std::size_t max_cost, Cost cost) : max_cost_(max_cost), cost_(cost) {}

  std::shared_ptr<const T> find(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.used = ++clock_;
    return it->second.value;
  }

  void keep(const std::string& key, std::shared_ptr<const T> value) {
    if (!value || cost_(*value) > max_cost_) return;
    std::lock_guard lock(mutex_);
    auto& entry = entries_[key];
    if (entry.value) kept_ -= cost_(*entry.value);
    kept_ += cost_(*value);
    entry = {std::move(value), ++clock_};
    // Few entries fit at once, so a scan for the oldest is cheaper than
    // keeping an order up to date on every lookup.
    while (kept_ > max_cost_) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.used < b.second.used;
      });
      kept_ -= cost_(*oldest->second.value);
      entries_.erase(oldest);
    }
  }

 private:
  struct Entry {
    std::shared_ptr<const T> value;
    std::uint64_t used = 0;
  };
  std::mutex mutex_;
  std::size_t max_cost_;
  Cost cost_;
  std::size_t kept_ = 0;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

// The stored sizes of blobs by hash: a blob's size never changes, and
// neighbouring check-ins share nearly all of their files, so a file list
// needs few of the blob table's scattered rows once one neighbour was read.
// Emptied when full, which with one entry per blob is rare. Thread-safe.
class SizeCache {
 public:
  explicit SizeCache(std::size_t max_entries) : max_entries_(max_entries) {}
  std::optional<std::uint64_t> find(std::string_view hash);
  void keep(std::string_view hash, std::uint64_t size);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mutex_;
  std::size_t max_entries_;
  std::unordered_map<std::string, std::uint64_t, Hash, std::equal_to<>> sizes_;
};

// What the handles on one database file share between requests; a file
// replaced on disk gets a fresh set. Sized so that a repository's set stays
// under about 25 MB: a server holds one per repository it has answered for.
struct RepoCaches {
  core::repo::FileHistoryCache file_history{std::size_t{1} << 18};
  // File lists as JSON text, by bytes.
  KeptByHash<std::string> file_lists{4u << 20, [](const std::string& s) { return s.size(); }};
  // Parsed manifests, by files listed.
  KeptByHash<core::artifact::CheckinManifest> manifests{
      1u << 15, [](const core::artifact::CheckinManifest& m) { return m.files.size() + 1; }};
  SizeCache blob_sizes{1u << 16};
  // Stored bytes of large contents already checked against their names.
  core::repo::CheckedContents checked_contents{1024};
};

class RepoRegistry {
 private:
  struct Slot;

 public:
  // One handle, leased to one request; goes back to its repository's idle
  // handles when the lease ends.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();
    const core::repo::Repository& repo() const { return *repo_; }
    const std::string& name() const { return name_; }
    RepoCaches& caches() const { return *caches_; }

   private:
    friend class RepoRegistry;
    Lease(std::shared_ptr<Slot> slot, std::unique_ptr<core::repo::Repository> repo, std::uint64_t generation,
          std::string name, std::shared_ptr<RepoCaches> caches)
        : slot_(std::move(slot)),
          repo_(std::move(repo)),
          generation_(generation),
          name_(std::move(name)),
          caches_(std::move(caches)) {}

    std::shared_ptr<Slot> slot_;
    std::unique_ptr<core::repo::Repository> repo_;
    std::uint64_t generation_ = 0;
    std::string name_;
    std::shared_ptr<RepoCaches> caches_;
  };

  RepoRegistry(std::filesystem::path root, RegistrySettings settings = {});

  // Whether `name` may name a repository: a single path component.
  static bool valid_name(std::string_view name);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path folder(std::string_view name) const { return root_ / std::string(name); }

  // A handle on repository `name`: -32004 "unknown repository 'name'" for a
  // name that is invalid or holds no repository, -32005 for a file that is no
  // repository database, -32603 when it cannot be read.
  [[nodiscard]] std::expected<Lease, RpcFault> lease(std::string_view name);

  // The repositories in the folder, by name. Entries that cannot be
  // examined (a symbolic-link loop, an unreadable folder) are listed with
  // their error instead of failing the whole listing; entries that are
  // plainly not repositories (files, folders without a database, hidden
  // names) are left out. Fails only when the folder itself cannot be read.
  [[nodiscard]] std::expected<std::vector<FolderEntry>, RpcFault> scan() const;

 private:
  std::shared_ptr<Slot> slot_for(const std::string& name);

  std::filesystem::path root_;
  RegistrySettings settings_;
  core::repo::PoolSettings pool_settings_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots_;
};

}  // namespace vorn::server
