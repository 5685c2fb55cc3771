// The working folder: a folder checked out from one check-in of one branch,
// with its state in .caldrex/ at the top (the repository, the check-in, the
// branch) and a stat cache (size, times, inode and hash of each file) so that
// unchanged files are not read again. Also the scan of a folder (what would
// be stored, what is skipped and why), .caldrexignore, and the safe writing of
// stored files into a folder. Used from one thread; scanning and hashing fan
// out to worker threads internally.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "context.hpp"
#include "vorn/core/artifact/manifest.hpp"

namespace vorn::cli {

inline constexpr std::string_view kStateFolder = ".caldrex";
inline constexpr std::string_view kIgnoreFile = ".caldrexignore";
// Files this large are refused: the store keeps each content in one row.
inline constexpr std::uint64_t kMaxFileBytes = 4ull << 30;

struct WorkState {
  std::filesystem::path top;       // the working folder
  std::filesystem::path database;  // absolute path of db.caldrex
  std::string checkin;             // empty: checked out from an empty repository
  std::string branch = "trunk";
};

// The working folder holding `start` (it or a parent with a .caldrex/ state), or nullopt.
Outcome<std::optional<WorkState>> find_working_folder(const std::filesystem::path& start);
// Writes .caldrex/state atomically (a temporary file renamed over it).
Outcome<void> write_state(const WorkState& state);

struct FileStat {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const FileStat&, const FileStat&) = default;
};
// What the stat cache records of a file's stat.
FileStat stat_of(const struct stat& st);

struct CacheEntry {
  FileStat stat;
  std::array<char, 32> hash{};  // the content's name, as raw bytes
  bool erased = false;
};

// Which database file a working folder's repository is: its device and
// inode, which stay the same while it is written and differ for another
// repository put at the same path.
struct DatabaseId {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  friend bool operator==(const DatabaseId&, const DatabaseId&) = default;
};

// What the working folder last knew about each file, by name. A file whose
// stat equals its entry is taken to hold the content named by the hash.
// It may also hold the file list of the working folder's check-in, as read
// from its database, so that a status need not open the repository.
class StatCache {
 public:
  static StatCache load(const std::filesystem::path& top);
  // Writes .caldrex/cache atomically.
  Outcome<void> save(const std::filesystem::path& top);

  // Whether the cache holds the file list of `checkin` from database `db`.
  bool knows_checkin(const std::string& checkin, const DatabaseId& db) const {
    return has_checkin_ && checkin_ == checkin && db_ == db;
  }
  // The list knows_checkin() vouched for, moved out; the cache still saves it.
  std::vector<core::artifact::ManifestFile> take_checkin_files();
  // Keeps `files` as the list of `checkin`; the list the cache holds already
  // for the same check-in and database is kept as it is (it cannot differ).
  void set_checkin(const std::string& checkin, const DatabaseId& db,
                   const std::vector<core::artifact::ManifestFile>& files);

  // The entry for `name` when the cache has one; its hash in hexadecimal, as
  // the store names contents, through hash_text().
  const CacheEntry* find(std::string_view name);
  // find() for names asked in increasing order, as a scan lists them: one
  // walk along the cache rather than a search per name. No put or erase
  // while it lives.
  class Walk {
   public:
    explicit Walk(StatCache& cache);
    const CacheEntry* find(std::string_view name);

   private:
    std::vector<std::pair<std::string, CacheEntry>>::const_iterator at_, end_;
  };
  static std::string hash_text(const CacheEntry& entry);
  // Entries whose file was modified too shortly before `seen_ns` to tell a
  // later change in the same clock tick apart are not kept (racy); nor are
  // hashes that are not a content's name.
  void put(const std::string& name, const FileStat& stat, std::string_view hash, std::int64_t seen_ns);
  void erase(std::string_view name);

 private:
  using Entry = std::pair<std::string, CacheEntry>;
  bool load_checkin(const char* at, const char* end);
  void save_checkin(std::string& text) const;
  // Brings the puts waiting in `unsorted_` into `entries_`.
  void merge_waiting();
  Entry* lookup(std::string_view name);

  // Sorted by name, as the file keeps them, so loading builds no index and
  // a lookup is a binary search. Puts come mostly in name order and are
  // appended; the others wait in `unsorted_` until the next lookup merges them.
  std::vector<Entry> entries_;
  std::vector<Entry> unsorted_;
  bool has_checkin_ = false;
  std::string checkin_;
  DatabaseId db_;
  // The list as the file stores it, so a save writes it back unconverted.
  std::string checkin_list_;
  std::vector<core::artifact::ManifestFile> checkin_files_;  // until taken
};

// .caldrexignore: glob patterns, one per line; "#" starts a comment. A
// pattern without "/" matches a name at any depth (a folder's whole
// contents with it); one with "/" matches the path from the top; a final
// "/" matches folders only.
class IgnoreRules {
 public:
  static IgnoreRules load(const std::filesystem::path& top);
  bool ignored(const std::string& path, bool is_folder) const;

 private:
  struct Rule {
    std::string pattern;
    bool anchored = false;
    bool folders_only = false;
  };
  std::vector<Rule> rules_;
};

struct ScannedFile {
  std::string name;  // relative, "/"-separated
  FileStat stat;
  std::string hash;  // filled by hash_files
};

struct Skipped {
  std::string name;
  std::string what;  // "symbolic link", "special file", "unreadable folder"
};

struct Scan {
  std::vector<ScannedFile> files;  // sorted by name
  std::int64_t started_ns = 0;     // the clock when the scan began
  std::vector<Skipped> skipped;
};

// Every regular file under `top` that is not ignored, without following
// symbolic links; .caldrex/ is never part of it. `expected_files` is room
// made ahead for the list (the check-in's count is a good guess).
Outcome<Scan> scan_folder(const std::filesystem::path& top, std::size_t expected_files = 0);

// Fills the hash of each file marked in `wanted` (indexed like scan.files;
// every file when null): from the cache when its stat matches, else by
// reading it (on worker threads); the cache is updated with what was read.
// Returns how many files were read.
Outcome<std::size_t> hash_files(const std::filesystem::path& top, Scan& scan, StatCache& cache,
                                Progress* progress, const std::vector<bool>* wanted = nullptr);

// The wall clock in nanoseconds, as file times are kept.
std::int64_t now_ns();

enum class FileState : std::uint8_t { Added, Changed, Removed, Missing };
std::string_view state_name(FileState state);

struct StatusEntry {
  std::string name;
  FileState state;
};

// The working folder's files against its check-in's (both sorted by name).
// A check-in file not in the scan is "removed" when something not stored is
// at its path (ignored, a link, a folder) and "missing" when nothing is.
std::vector<StatusEntry> compare(const std::filesystem::path& top,
                                 const std::vector<core::artifact::ManifestFile>& checkin, const Scan& scan);

// Why a stored name may not be written into a working folder, or nullopt:
// empty, absolute, "." / ".." / empty parts, NUL, or inside .caldrex/.
std::optional<std::string> unsafe_name(std::string_view name);
// The first problem with a check-in's names as a set (an unsafe name, one
// name a folder of another, a name twice), or nullopt.
std::optional<std::string> unsafe_names(const std::vector<core::artifact::ManifestFile>& files);

// Writes files into a folder without ever leaving it: every folder on the way
// is opened without following links (a link there is refused), and each file
// is written to a temporary name and renamed into place, mode 0644.
class FolderWriter {
 public:
  explicit FolderWriter(std::filesystem::path top);
  FolderWriter(const FolderWriter&) = delete;
  FolderWriter& operator=(const FolderWriter&) = delete;
  ~FolderWriter();

  // Writes `content` at `name` and returns the stat of the written file.
  Outcome<FileStat> write(const std::string& name, std::string_view content);
  // Removes the file at `name` (gone already is fine), then its folders that became empty.
  Outcome<void> remove(const std::string& name);

 private:
  Outcome<int> folder(const std::string& path, bool create);
  std::filesystem::path top_;
  std::unordered_map<std::string, int> fds_;
};

// An open working folder, for reading its files by name.
class FolderReader {
 public:
  static Outcome<FolderReader> open(const std::filesystem::path& top);
  FolderReader(FolderReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderReader& operator=(FolderReader&&) = delete;
  ~FolderReader();

  // A file's whole content, never through a symbolic link; refuses files over
  // kMaxFileBytes and files whose stat differs from `expected` (when given)
  // before or after reading: they changed while being read.
  Outcome<std::string> read(const std::string& name, const std::optional<FileStat>& expected) const;

 private:
  explicit FolderReader(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vorn::cli
