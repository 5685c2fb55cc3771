// History: what the store answers about its past, as free functions on a
// Repository — check-ins newest first (paged, optionally one branch), one
// check-in's details, branches and tags, one file's history, the difference
// between two check-ins, and an integrity check. Every function reads
// through the repository's own connection and is as thread-safe as the
// Repository itself; results are plain values.
//
// Order and paging: check-ins are ordered by (event mtime, rid), newest
// first, on the event(mtime) index. A page's `next` is the hash of its last
// entry; passing it as `after` continues right behind that entry.
//
// Branches and tags share the tag table's "sym-NAME" names and are told apart
// by the tag type of their tagxref row: every check-in carries "sym-BRANCH"
// with type 2 (propagating) for its own branch and type 0 (cancelled) for a
// branch it left; a user tag is "sym-NAME" with type 1 (a single check-in).
// A tag name may not be a branch name and names one check-in for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/diff.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/repo.hpp"

namespace vorn::core::repo {

struct CheckinInfo {
  std::string hash;  // full SHA3-256 hex of the manifest
  std::int64_t rid = 0;
  double mtime = 0;  // Julian day as stored in event.mtime
  std::string user;
  std::string comment;
  std::string branch;                // "trunk" when none recorded
  std::vector<std::string> tags;     // user tags on this check-in, sorted
  std::vector<std::string> parents;  // parent hashes, primary first
};

struct LogQuery {
  std::size_t limit = 50;
  std::optional<std::string> after;   // hash (or unique prefix) of the entry to continue behind
  std::optional<std::string> branch;  // only check-ins on this branch
};

struct LogPage {
  std::vector<CheckinInfo> checkins;
  std::optional<std::string> next;  // pass as `after`; none on the last page
};

// Check-ins newest first. ArtifactNotFound / AmbiguousHash when `after`
// names no check-in or more than one.
[[nodiscard]] Result<LogPage> log(const Repository& repo, const LogQuery& query);

// The newest check-in (of `branch` when given); nullopt in an empty repository.
[[nodiscard]] Result<std::optional<CheckinInfo>> latest_checkin(const Repository& repo,
                                                                std::optional<std::string_view> branch = {});

// The full hash of a check-in named by its full hash or a unique hex prefix;
// with `symbolic`, also by a tag name or a branch name (its tip). An exact
// hash wins over names, names win over prefixes. ArtifactNotFound /
// AmbiguousHash as for read_artifact; a name of an artifact that is not a
// check-in is ArtifactNotFound.
[[nodiscard]] Result<std::string> resolve_checkin(const Repository& repo, std::string_view name,
                                                  bool symbolic);

struct CheckinDetails {
  CheckinInfo info;
  artifact::CheckinManifest manifest;  // Z card checked; the R card is verify's job
  std::vector<std::string> children;   // child hashes, oldest first
};
// Without `with_manifest` the manifest is neither read nor checked and is
// left empty: for a caller that needs only what the index holds.
[[nodiscard]] Result<CheckinDetails> checkin_details(const Repository& repo, std::string_view checkin,
                                                     bool with_manifest = true);

struct BranchInfo {
  std::string name;
  std::string tip;  // hash of the newest check-in on the branch
  double mtime = 0;
};
struct TagInfo {
  std::string name;
  std::string checkin;
  double mtime = 0;  // when the tag was added
};
// Sorted by name.
[[nodiscard]] Result<std::vector<BranchInfo>> branches(const Repository& repo);
[[nodiscard]] Result<std::vector<TagInfo>> tags(const Repository& repo);

// Tags `checkin` (hash or prefix) with `name` in one transaction. Adding the
// same tag to the same check-in again does nothing. InvalidArtifact when the
// name is empty, holds a space or control character, is a branch name, or
// already tags another check-in.
[[nodiscard]] Result<void> add_tag(const Repository& repo, std::string_view name, std::string_view checkin);

enum class Change : std::uint8_t { Added, Changed, Removed };

struct FileEvent {
  CheckinInfo checkin;
  Change change;
  std::string file_hash;  // empty when removed
};
struct FileHistoryPage {
  std::vector<FileEvent> events;
  std::optional<std::string> next;  // check-in hash to pass as `after`
};
// What file_history works out for recently asked-for paths of one
// repository, kept between calls. A file present in most check-ins has a
// link in each, scattered one per check-in across the link table, and
// fetching them and comparing each check-in with its parent is nearly all
// of a history request. An entry is used only while the repository is
// unchanged since it was made: its stamp (the files' sizes and times and
// the newest rows of the tables it reads) is taken afresh on every call.
// Link rows are written once and never changed, so after a change only the
// links with new rowids are fetched. Bounded by the number of links and
// events kept, least recently used path first. Thread-safe.
class FileHistoryCache {
 public:
  explicit FileHistoryCache(std::size_t max_rows = std::size_t{1} << 20) : max_rows_(max_rows) {}

  struct Link {
    std::int64_t rowid;
    std::int64_t mid;  // the check-in
    std::int64_t fid;  // the file's blob in it
  };
  struct Event {
    double mtime;
    std::int64_t rid;
    Change change;
    std::int64_t fid;  // 0 when removed
  };
  struct Entry {
    std::string stamp;
    std::vector<Link> links;    // by rowid
    std::vector<Event> events;  // newest first
  };

  // The entry kept for the path `fnid`, or null.
  std::shared_ptr<const Entry> find(std::int64_t fnid);
  void keep(std::int64_t fnid, std::shared_ptr<const Entry> entry);

 private:
  struct Kept {
    std::shared_ptr<const Entry> entry;
    std::uint64_t used = 0;
  };
  static std::size_t rows(const Entry& e) { return e.links.size() + e.events.size(); }
  std::mutex mutex_;
  std::size_t max_rows_;
  std::size_t kept_ = 0;
  std::uint64_t clock_ = 0;
  std::unordered_map<std::int64_t, Kept> entries_;
};

// The check-ins that added, changed or removed `path`, each compared with its
// primary parent, newest first. `query.branch` is ignored. An unknown path
// has no history (an empty page). With `cache` (which must serve this
// repository's database file alone), what it keeps is used and updated.
[[nodiscard]] Result<FileHistoryPage> file_history(const Repository& repo, std::string_view path,
                                                   const LogQuery& query, FileHistoryCache* cache = nullptr);

// Stored forms of large artifacts already seen to inflate to content that
// matches the artifact's name. A row's stored bytes never change once
// written, so a later read of the very same bytes need not hash the content
// again: "the same" is judged by a SHA-256 over the stored (compressed)
// bytes, a quarter or less of the content and several times faster to hash,
// taken on every read. Any change to the stored bytes gives another
// fingerprint, misses, and is checked in full. Holds up to `max_entries`
// fingerprints (about 150 bytes each), all dropped when full. Thread-safe.
class CheckedContents {
 public:
  explicit CheckedContents(std::size_t max_entries = 1024) : max_entries_(max_entries) {}
  bool holds(std::string_view name, std::string_view stored_sha256) const;
  void keep(std::string_view name, std::string_view stored_sha256);

 private:
  static std::string key(std::string_view name, std::string_view stored_sha256);
  mutable std::mutex mutex_;
  std::size_t max_entries_;
  std::unordered_set<std::string> keys_;
};

// Reads an artifact as Repository::read_artifact(hash, max_size) does, with
// the same errors, but checks its content against its name (a hash over
// every byte, as long as inflating it) on another thread while `use` runs
// on the content: a caller that only passes the bytes on need not wait for
// the check first. The outcome is an error whenever the check fails, even
// though `use` has run; `use` must not keep the view. With `checked`, a
// large content whose stored bytes it holds is not hashed again, and one that
// passes is kept there (see CheckedContents).
[[nodiscard]] Result<void> read_artifact_checked_beside(const Repository& repo, std::string_view hash,
                                                        std::uint64_t max_size,
                                                        const std::function<void(std::string_view)>& use,
                                                        CheckedContents* checked = nullptr);

struct DiffQuery {
  int context = 3;
  std::size_t max_files = 1000;
  std::uint64_t max_file_bytes = 8u << 20;
  std::uint64_t max_total_bytes = 64u << 20;
};

struct FileDiff {
  std::string name;
  Change change = Change::Changed;
  std::string old_hash, new_hash;  // empty on the side where the file is absent
  std::uint64_t old_size = 0, new_size = 0;
  bool binary = false;     // diff::is_binary on either side: no hunks
  bool too_large = false;  // over max_file_bytes or the total cap: no hunks
  std::shared_ptr<const std::string> old_content, new_content;  // keep text's views alive
  diff::TextDiff text;
};

struct CheckinDiff {
  std::string from, to;         // full hashes
  std::vector<FileDiff> files;  // sorted by name
  bool truncated = false;       // more than max_files differ; the rest are left out
};

// What changed from check-in `from` to `to` (hashes or prefixes). File
// contents are read with their size checked first, so a too-large file is
// never inflated.
[[nodiscard]] Result<CheckinDiff> diff_checkins(const Repository& repo, std::string_view from,
                                                std::string_view to, const DiffQuery& query = {});

// One file pair outside any check-in; a null side is an absent file. Hashes
// are computed from the contents.
FileDiff diff_contents(std::string name, std::shared_ptr<const std::string> old_content,
                       std::shared_ptr<const std::string> new_content, const DiffQuery& query = {});

struct Problem {
  std::string artifact;  // the artifact's hash, or the index row's description
  std::string what;
};
// Checks that every blob inflates to its stored length and hashes to its
// name, every check-in manifest parses with a correct Z card and an R card
// matching its files, and every index row points at rows that exist.
// Empty when the repository is sound; only a failure to read is an error.
[[nodiscard]] Result<std::vector<Problem>> verify(const Repository& repo);

}  // namespace vorn::core::repo
