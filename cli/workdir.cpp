/*
 * Keeps a working folder's state and stat cache on disk, scans the folder, hashes its files,
 * compares them with a check-in, and writes or removes files beneath it. scan_folder lists regular
 * files sorted by name, with their stat and the time the scan started. hash_files takes each hash
 * from the StatCache when the recorded stat still matches; otherwise it reads the file through
 * FolderReader, hashes it and records the result. compare merges that list with a check-in's
 * sorted file list. StatCache keeps entries sorted by name, with out-of-order puts waiting in a
 * side list that is merged on the next lookup, walk or save, and stores itself as a binary file
 * together with the check-in's file list.
 */
#include "workdir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "vorn/core/hash.hpp"

namespace vorn::cli {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes `text` to `path` through a temporary file in the same folder, so a
// reader sees the old file or the new one, never half of one. `durable`
// syncs it first, for what cannot be worked out again after a crash.
Outcome<void> write_atomically(const fs::path& path, std::string_view text, bool durable = true) {
  // The pid in the temporary name keeps two processes writing the same file from sharing one
  // temporary; O_TRUNC empties one left over by an earlier run with the same pid.
  const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("cannot write " + tmp.string() + ": " + errno_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("cannot write " + tmp.string() + ": " + errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  // Only a durable write is synced; errno is read right after whichever of fsync or close failed,
  // and the temporary is removed so no partial file stays behind.
  if ((durable && ::fsync(fd) != 0) || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot write " + tmp.string() + ": " + errno_text(err));
  }
  // ext4 writes a file renamed over another out at once, for files that
  // must survive a crash; one that need not is renamed to a free name.
  if (!durable) ::unlink(path.c_str());
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail("cannot write " + path.string() + ": " + errno_text(err));
  }
  return {};
}

}  // namespace

// Times become nanoseconds since the epoch, e.g. 12 s and 5 ns give 12'000'000'005, the same scale
// as now_ns, which StatCache::put compares them with.
FileStat stat_of(const struct stat& st) {
  return FileStat{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                  static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                  static_cast<std::uint64_t>(st.st_ino)};
}

// The real-time clock, not a monotonic one, because the result is compared with file modification
// times, which are on the real-time clock.
std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// ---- state ----

Outcome<std::optional<WorkState>> find_working_folder(const fs::path& start) {
  // Tries start and then each parent in turn; the first folder holding a state file wins, even if
  // a folder further up holds another.
  for (fs::path dir = start;; dir = dir.parent_path()) {
    const fs::path state_path = dir / kStateFolder / "state";
    std::ifstream in(state_path);
    if (in) {
      WorkState state;
      state.top = dir;
      std::string line;
      bool has_repository = false;
      // Each line is a key, one space and the value; a line without a space gives the whole line
      // as key and an empty value, and unknown keys are ignored.
      while (std::getline(in, line)) {
        const auto space = line.find(' ');
        const std::string key = line.substr(0, space);
        const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
        if (key == "repository") {
          state.database = value;
          has_repository = !value.empty();
        } else if (key == "checkin") {
          state.checkin = value;
        } else if (key == "branch") {
          state.branch = value;
        }
      }
      // The checkin line may be missing or empty, but the repository and branch must both be set.
      if (!has_repository || state.branch.empty()) {
        return fail("damaged working folder state: " + state_path.string());
      }
      return state;
    }
    // The root is its own parent, and a relative start runs out as an empty path; either ends the
    // search with no working folder found.
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

Outcome<void> write_state(const WorkState& state) {
  const fs::path folder = state.top / kStateFolder;
  // An existing state folder is fine; only other failures stop the write.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail("cannot create " + folder.string() + ": " + errno_text(errno));
  }
  const std::string db = state.database.string();
  // The state file holds one key per line, so a line feed in the path would split it into a line
  // that reads back as something else.
  if (db.find('\n') != std::string::npos)
    return fail("a repository path with a line feed cannot be recorded");
  return write_atomically(folder / "state", "repository " + db + "\ncheckin " + state.checkin + "\nbranch " +
                                                state.branch + "\n");
}

// ---- stat cache ----

namespace {

// The cache file: a header line, then per file a fixed-size record followed
// by its name, then optionally the check-in's file list. Read with one
// read() and no text parsing, as every status and commit loads it whole.
constexpr std::string_view kCacheMagic = "caldrex-cache 2\n";
constexpr std::size_t kHashBytes = 32;
// 4 + 32 + 32 = 68 bytes: the name's length, the raw hash, then size, mtime, ctime and inode at 8
// bytes each.
constexpr std::size_t kRecordBytes = 4 + kHashBytes + 4 * 8;  // name length, hash, stat

// Appends a value's bytes unaligned and in the host's byte order; get_raw reads them back the same
// way.
template <typename T>
void put_raw(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// memcpy rather than a cast, since records start at any byte offset in the mapped file: a name of
// odd length leaves the next record unaligned.
template <typename T>
T get_raw(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Each byte's value as a lowercase hex digit, or 0xff. A table rather than
// comparisons: the digits of a hash are random, so a branch on "digit or
// letter" is mispredicted half the time, and every save converts a hash per file.
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  // 0xff marks every byte that is not a lowercase hex digit, so uppercase 'A', 'g' or ':' are
  // rejected alike.
  std::array<std::uint8_t, 256> table{};
  table.fill(0xff);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  return table;
}();

// A hash as its raw bytes in `raw`; false when it is not kHashBytes of
// lowercase hex.
bool raw_hash(std::string_view hex, char* raw) {
  if (hex.size() != 2 * kHashBytes) return false;
  // Every digit is converted before any check. The table values are OR-ed into bad, and only 0xff
  // entries have high bits, so one test at the end rejects the hash. For a hash starting "0g", 'g'
  // gives 0xff and the result is false even though raw was written.
  std::uint8_t bad = 0;
  for (std::size_t k = 0; k < kHashBytes; ++k) {
    const std::uint8_t hi = kHexValue[static_cast<unsigned char>(hex[2 * k])];
    const std::uint8_t lo = kHexValue[static_cast<unsigned char>(hex[2 * k + 1])];
    bad |= hi | lo;
    // lo & 15 keeps a 0xff from a bad digit out of the high nibble; the byte is thrown away anyway
    // once bad has high bits.
    raw[k] = static_cast<char>((hi << 4) | (lo & 15));
  }
  return (bad & 0xf0) == 0;
}

// A hash as its raw bytes appended to `out`; false (and nothing appended)
// when it is not kHashBytes of lowercase hex.
bool put_hash(std::string& out, std::string_view hex) {
  char raw[kHashBytes];
  if (!raw_hash(hex, raw)) return false;
  out.append(raw, kHashBytes);
  return true;
}

std::string hash_hex(const char* raw) { return core::to_hex({raw, kHashBytes}); }

// A file mapped for reading, whole: the cache is parsed where it lies
// rather than copied into fresh memory first. Empty when it cannot be read.
class MappedFile {
 public:
  // Only a non-empty regular file is mapped: mmap cannot map zero bytes, and a folder or device at
  // the cache's path reads as no cache.
  explicit MappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      // MAP_POPULATE faults every page in at once, since load reads the whole file anyway; with
      // MAP_PRIVATE and PROT_READ nothing is ever written back.
      void* at =
          ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      // The mapping outlives the descriptor closed below, so only data_ and size_ need keeping.
      if (at != MAP_FAILED) {
        data_ = static_cast<const char*>(at);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), size_);
  }
  // A failed or skipped mapping reads as an empty view, which load treats as no cache.
  std::string_view text() const { return {data_ == nullptr ? "" : data_, size_}; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

StatCache StatCache::load(const fs::path& top) {
  // Anything unexpected (an older format, a torn file) is an empty cache:
  // it only costs reading the files again.
  StatCache cache;
  const MappedFile file(top / kStateFolder / "cache");
  const std::string_view text = file.text();
  // The four bytes after the header hold the record count.
  if (!text.starts_with(kCacheMagic) || text.size() < kCacheMagic.size() + 4) return cache;
  const char* at = text.data() + kCacheMagic.size();
  const char* const end = text.data() + text.size();
  const auto count = get_raw<std::uint32_t>(at);
  at += 4;
  // Each record takes at least kRecordBytes, so a count larger than the bytes left could hold is
  // rejected before reserve can ask for that much memory; e.g. 680 bytes left allow a count of at
  // most 10.
  if (count > static_cast<std::size_t>(end - at) / kRecordBytes) return cache;
  cache.entries_.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // From here a failure returns a fresh StatCache, dropping the entries already read rather than
    // keeping part of a torn file.
    if (static_cast<std::size_t>(end - at) < kRecordBytes) return StatCache{};
    const auto name_size = get_raw<std::uint32_t>(at);
    CacheEntry entry;
    std::memcpy(entry.hash.data(), at + 4, kHashBytes);
    const char* field = at + 4 + kHashBytes;
    entry.stat.size = get_raw<std::uint64_t>(field);
    entry.stat.mtime_ns = get_raw<std::int64_t>(field + 8);
    entry.stat.ctime_ns = get_raw<std::int64_t>(field + 16);
    entry.stat.ino = get_raw<std::uint64_t>(field + 24);
    at += kRecordBytes;
    // save never writes an empty name, so one here marks a damaged file.
    if (name_size == 0 || static_cast<std::size_t>(end - at) < name_size) return StatCache{};
    std::string name(at, name_size);
    // Saved in name order, each name once: anything else is not our file.
    if (!cache.entries_.empty() && !(cache.entries_.back().first < name)) return StatCache{};
    cache.entries_.emplace_back(std::move(name), entry);
    at += name_size;
  }
  // Bytes left after the records must form a whole check-in part; a bad one discards the entries
  // too.
  if (at != end && !cache.load_checkin(at, end)) return StatCache{};
  return cache;
}

// The optional last part: the check-in's hash, its database's DatabaseId
// and its file list (count, then name length, raw hash, name per file).
bool StatCache::load_checkin(const char* at, const char* end) {
  const auto left = [&] { return static_cast<std::size_t>(end - at); };
  if (left() < 4) return false;
  const auto checkin_size = get_raw<std::uint32_t>(at);
  at += 4;
  // 20 more bytes are needed: the DatabaseId's two 8-byte numbers and the file list's 4-byte
  // count.
  if (left() < std::size_t{checkin_size} + 20) return false;
  std::string checkin(at, checkin_size);
  at += checkin_size;
  // Read as dev then ino, the order save_checkin writes them.
  DatabaseId db{get_raw<std::uint64_t>(at), get_raw<std::uint64_t>(at + 8)};
  const char* const list = at + 16;
  const auto count = get_raw<std::uint32_t>(list);
  at += 20;
  // Each listed file takes at least 4 + 32 bytes, which bounds the count before reserve.
  if (count > left() / (4 + kHashBytes)) return false;
  std::vector<core::artifact::ManifestFile> files;
  files.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (left() < 4 + kHashBytes) return false;
    const auto name_size = get_raw<std::uint32_t>(at);
    std::string hash = hash_hex(at + 4);
    at += 4 + kHashBytes;
    if (name_size == 0 || left() < name_size) return false;
    files.push_back({std::string(at, name_size), std::move(hash)});
    at += name_size;
  }
  // The check-in part must end the file exactly; trailing bytes make the whole cache empty.
  if (at != end) return false;
  // Members change only after a full parse, so a failure leaves no half-set check-in.
  has_checkin_ = true;
  checkin_ = std::move(checkin);
  db_ = db;
  // The list is kept as the bytes it was read from, from its count to the end. save_checkin can
  // then write it back unchanged after take_checkin_files has moved the decoded names out.
  checkin_list_.assign(list, end);
  checkin_files_ = std::move(files);
  return true;
}

// Moves the decoded list out and leaves it empty, so a second call gets nothing until another
// load; set_checkin builds only the byte form and never fills this list.
std::vector<core::artifact::ManifestFile> StatCache::take_checkin_files() {
  return std::move(checkin_files_);
}

void StatCache::set_checkin(const std::string& checkin, const DatabaseId& db,
                            const std::vector<core::artifact::ManifestFile>& files) {
  // The same check-in from the same database has the same file list, so the stored bytes stay and
  // files is not looked at.
  if (has_checkin_ && checkin_ == checkin && db_ == db) return;
  // Any other call first forgets the previous check-in, so a list that turns out to be unstorable
  // leaves no check-in at all.
  has_checkin_ = false;
  checkin_files_.clear();
  checkin_list_.clear();
  // A list that cannot be kept whole is not kept: status asks the database.
  if (checkin.size() > UINT32_MAX || files.size() > UINT32_MAX) return;
  std::size_t names = 0;
  for (const auto& f : files) names += f.name.size();
  // Reserves the exact size: the count, then a 4-byte length and a 32-byte hash per file, plus
  // every name's bytes.
  checkin_list_.reserve(4 + files.size() * (4 + kHashBytes) + names);
  put_raw<std::uint32_t>(checkin_list_, static_cast<std::uint32_t>(files.size()));
  for (const auto& f : files) {
    put_raw<std::uint32_t>(checkin_list_, static_cast<std::uint32_t>(f.name.size()));
    // An empty name, or a hash that is not 64 lowercase hex digits, drops the whole list;
    // has_checkin_ is already false, so nothing of it is saved.
    if (f.name.empty() || f.name.size() > UINT32_MAX || !put_hash(checkin_list_, f.hash)) {
      checkin_list_.clear();
      return;
    }
    checkin_list_ += f.name;
  }
  // Set only after every file is encoded, so a true has_checkin_ means checkin_list_ is complete.
  has_checkin_ = true;
  checkin_ = checkin;
  db_ = db;
}

Outcome<void> StatCache::save(const fs::path& top) {
  // Merging first leaves entries_ sorted with one entry per name, which load requires of the file.
  merge_waiting();
  std::string text(kCacheMagic);
  text.reserve(kCacheMagic.size() + 4 + entries_.size() * (kRecordBytes + 24) + 24 + checkin_.size() +
               checkin_list_.size());
  const auto count_at = text.size();
  // A placeholder count: erased and unstorable entries are skipped, so the real count is known
  // only after the loop and is patched in at count_at.
  put_raw<std::uint32_t>(text, 0);
  std::uint32_t count = 0;
  for (const auto& [name, c] : entries_) {
    // Erased entries are dropped here, so a load never sees them; an empty name would make load
    // reject the whole file.
    if (c.erased || name.empty() || name.size() > UINT32_MAX) continue;
    put_raw<std::uint32_t>(text, static_cast<std::uint32_t>(name.size()));
    text.append(c.hash.data(), kHashBytes);
    put_raw(text, c.stat.size);
    put_raw(text, c.stat.mtime_ns);
    put_raw(text, c.stat.ctime_ns);
    put_raw(text, c.stat.ino);
    text += name;
    ++count;
  }
  std::memcpy(text.data() + count_at, &count, sizeof count);
  // Appends the check-in part only when has_checkin_ is set; load reads any bytes after the
  // records as that part.
  save_checkin(text);
  // Not synced: after a crash a lost or torn cache fails the checks in
  // load and only costs reading the files again.
  return write_atomically(top / kStateFolder / "cache", text, false);
}

void StatCache::save_checkin(std::string& text) const {
  if (!has_checkin_) return;
  // The cast loses no bits, because set_checkin refuses a check-in name longer than UINT32_MAX.
  put_raw<std::uint32_t>(text, static_cast<std::uint32_t>(checkin_.size()));
  text += checkin_;
  put_raw(text, db_.dev);
  put_raw(text, db_.ino);
  text += checkin_list_;
}

void StatCache::merge_waiting() {
  // Puts that arrive out of name order wait in unsorted_; this folds them into entries_ in one
  // pass.
  if (unsorted_.empty()) return;
  // The latest put of a name wins: a stable sort keeps them in put order.
  std::stable_sort(unsorted_.begin(), unsorted_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<Entry> merged;
  merged.reserve(entries_.size() + unsorted_.size());
  auto a = entries_.begin(), b = unsorted_.begin();
  while (a != entries_.end() || b != unsorted_.end()) {
    Entry* next;
    // A merge of two sorted lists; on equal names the waiting entry is taken and the stored one
    // skipped, since the waiting one is newer.
    if (b == unsorted_.end() || (a != entries_.end() && a->first < b->first)) {
      next = &*a++;
    } else {
      if (a != entries_.end() && a->first == b->first) ++a;  // replaced
      next = &*b++;
    }
    // Equal neighbours in the output come only from several waiting puts of one name; the stable
    // sort puts the latest last, so overwriting keeps it. E.g. waiting a→3 then a→5 against a
    // stored b: merged gets a→3, then a→5 replaces it, then b follows.
    if (!merged.empty() && merged.back().first == next->first) {
      merged.back() = std::move(*next);
    } else {
      merged.push_back(std::move(*next));
    }
  }
  entries_ = std::move(merged);
  unsorted_.clear();
}

// Merges first so the binary search sees every put; the pointer returned stays valid only until
// entries_ next changes, as by a put that appends or a merge.
StatCache::Entry* StatCache::lookup(std::string_view name) {
  merge_waiting();
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                                   [](const Entry& e, std::string_view n) { return e.first < n; });
  return it != entries_.end() && it->first == name ? &*it : nullptr;
}

// Entries that are erased but not yet dropped by save stay as marks and read as absent.
const CacheEntry* StatCache::find(std::string_view name) {
  const Entry* e = lookup(name);
  return e == nullptr || e->second.erased ? nullptr : &e->second;
}

// Merges once at the start and then holds iterators into entries_, so the cache must not be put
// into or merged while a Walk is in use.
StatCache::Walk::Walk(StatCache& cache) {
  cache.merge_waiting();
  at_ = cache.entries_.begin();
  end_ = cache.entries_.end();
}

// Moves only forward: names must be asked for in ascending order, and a name before one already
// asked for reads as absent. Asking for every name of a sorted scan costs one pass instead of one
// search per name.
const CacheEntry* StatCache::Walk::find(std::string_view name) {
  while (at_ != end_ && at_->first < name) ++at_;
  return at_ != end_ && at_->first == name && !at_->second.erased ? &at_->second : nullptr;
}

std::string StatCache::hash_text(const CacheEntry& entry) { return hash_hex(entry.hash.data()); }

// Marks the entry rather than removing it, so entries_ keeps its positions; a name not in the
// cache is left alone. The call merges any waiting puts.
void StatCache::erase(std::string_view name) {
  if (Entry* e = lookup(name)) e->second.erased = true;
}

void StatCache::put(const std::string& name, const FileStat& stat, std::string_view hash,
                    std::int64_t seen_ns) {
  // A change made in the same clock tick as the modification we saw would
  // leave every recorded field as it is; only a file already older than
  // the tick when it was seen can be vouched for. File systems that keep
  // whole seconds only need a whole second more.
  const std::int64_t tick = stat.mtime_ns % 1'000'000'000 == 0 ? 2'000'000'000 : 100'000'000;
  CacheEntry entry{stat, {}, false};
  // A racy stat or a bad hash erases any older entry instead of keeping it, since the old entry no
  // longer describes the file. E.g. an mtime of 5'000'000'001 seen at 5'050'000'000 is 0.05 s old,
  // under the 0.1 s tick, so it is erased; a whole-second mtime of 5'000'000'000 needs a seen time
  // of at least 7'000'000'000.
  if (seen_ns - stat.mtime_ns < tick || !raw_hash(hash, entry.hash.data())) {
    erase(name);
    return;
  }
  // Names that arrive in order, as from a sorted scan, go straight onto the end. Any waiting name
  // is below entries_.back(), so an appended name is never also waiting.
  if (entries_.empty() || entries_.back().first < name) {
    entries_.emplace_back(name, entry);
  } else if (Entry* e = unsorted_.empty() ? lookup(name) : nullptr) {
    // With nothing waiting, a name already stored is replaced in place after a binary search;
    // lookup is skipped while puts are waiting, so a put does not force a merge.
    e->second = entry;
  } else {
    // Everything else waits, including a second put of a name that is already waiting;
    // merge_waiting keeps the later one.
    unsorted_.emplace_back(name, entry);
  }
}

// ---- ignore rules ----

IgnoreRules IgnoreRules::load(const fs::path& top) {
  // A missing ignore file leaves the stream failed, so getline reads nothing and there are no
  // rules.
  IgnoreRules rules;
  std::ifstream in(top / kIgnoreFile);
  std::string line;
  while (std::getline(in, line)) {
    // Trailing spaces, tabs and the carriage return of a CRLF line are dropped, so they never
    // become part of a pattern.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    Rule rule;
    rule.pattern = line.substr(first);
    // A trailing '/' limits the rule to folders: "build/" becomes the pattern "build", which
    // matches a folder of that name at any depth.
    if (rule.pattern.ends_with('/')) {
      rule.folders_only = true;
      rule.pattern.pop_back();
    }
    if (rule.pattern.find('/') != std::string::npos) {
      rule.anchored = true;
      if (rule.pattern.starts_with('/')) rule.pattern.erase(0, 1);
    }
    // A pattern left empty, such as a line holding only "/", is dropped.
    if (!rule.pattern.empty()) rules.rules_.push_back(std::move(rule));
  }
  return rules;
}

bool IgnoreRules::ignored(const std::string& path, bool is_folder) const {
  const auto slash = path.rfind('/');
  const char* base = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  for (const Rule& rule : rules_) {
    if (rule.folders_only && !is_folder) continue;
    const char* subject = rule.anchored ? path.c_str() : base;
    // FNM_PATHNAME keeps '*' and '?' from matching '/', so an anchored rule matches part by part;
    // an unanchored rule sees only the base name. The first matching rule wins, and no rule can
    // un-ignore.
    if (::fnmatch(rule.pattern.c_str(), subject, rule.anchored ? FNM_PATHNAME : 0) == 0) return true;
  }
  return false;
}

// ---- scanning ----

namespace {

// One walk of a working folder, shared by the threads that stat it: the
// folders still to read, how many are being read, and the first failure.
// Each thread keeps what it finds to itself; the lists are joined at the end.
class FolderWalk {
 public:
  // Keeps references to top, its descriptor and the rules, so all three must outlive the walk.
  FolderWalk(const fs::path& top, int top_fd, const IgnoreRules& rules)
      : top_(top), top_fd_(top_fd), rules_(rules) {}

  // Reads folders until none are left (or one failed); what it finds goes into `found`.
  void work(Scan& found) {
    std::vector<std::string> subfolders;
    std::unique_lock lock(mu_);
    for (;;) {
      // Wakes when a folder is pending, a failure is set, or no thread is busy. With nothing
      // pending and nobody busy no folder can appear, so every thread leaves.
      cv_.wait(lock, [&] { return failure_ || !pending_.empty() || busy_ == 0; });
      if (failure_ || pending_.empty()) break;
      // Taken from the back, so subfolders just found are read first and the list stays short.
      std::string prefix = std::move(pending_.back());
      pending_.pop_back();
      ++busy_;
      // The folder is read unlocked so threads stat in parallel; its subfolders are gathered
      // locally and added in one go.
      lock.unlock();
      auto read = read_folder(prefix, found, subfolders);
      lock.lock();
      --busy_;
      // Only the first failure is kept; once it is set, every waiting thread wakes and stops.
      if (!read && !failure_) failure_ = std::move(read.error());
      for (auto& s : subfolders) pending_.push_back(std::move(s));
      subfolders.clear();
      cv_.notify_all();
    }
    // Wakes the rest on the way out, so none keeps waiting on a condition that can no longer
    // change.
    cv_.notify_all();
  }

  // Reads the top folder on the calling thread, before any other starts.
  Outcome<void> read_top(Scan& found) { return read_folder("", found, pending_); }
  // Read before any helper starts, with no lock.
  std::size_t pending() const { return pending_.size(); }
  std::optional<Failure>& failure() { return failure_; }

 private:
  Outcome<void> read_folder(const std::string& prefix, Scan& found, std::vector<std::string>& subfolders) {
    // Prefixes end in '/', which is cut off for openat; the top is dup'd so closedir can close it
    // without closing top_fd_.
    const int fd = prefix.empty() ? ::dup(top_fd_)
                                  : ::openat(top_fd_, prefix.substr(0, prefix.size() - 1).c_str(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A folder removed between being listed and being read is skipped, not reported as a
      // failure.
      if (errno == ENOENT) return {};  // gone while we looked
      return fail("cannot read folder " + display_path((top_ / prefix).string()) + ": " + errno_text(errno));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return fail("cannot read folder " + display_path((top_ / prefix).string()) + ": " + errno_text(errno));
    }
    struct CloseDir {
      DIR* dir;
      ~CloseDir() { ::closedir(dir); }
    } closer{dir};
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view leaf = entry->d_name;
      if (leaf == "." || leaf == "..") continue;
      // Skipped only at the top; a folder of that name deeper down is scanned like any other.
      if (prefix.empty() && leaf == kStateFolder) continue;
      std::string name = prefix + std::string(leaf);
      // The entry's type names a folder without following a link; only
      // files need their stat.
      if (entry->d_type == DT_DIR) {
        // Folders get a trailing '/' so they serve as prefixes for their entries.
        if (!rules_.ignored(name, true)) subfolders.push_back(name + "/");
        continue;
      }
      struct stat st {};
      // Reached when d_type is not DT_DIR, including DT_UNKNOWN on file systems that do not fill
      // it in; AT_SYMLINK_NOFOLLOW makes a link report itself rather than its target.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // A file removed since readdir listed it is skipped.
        if (errno == ENOENT) continue;
        return fail("cannot read " + display_path(name) + ": " + errno_text(errno));
      }
      if (S_ISDIR(st.st_mode)) {
        if (!rules_.ignored(name, true)) subfolders.push_back(name + "/");
      } else if (rules_.ignored(name, false)) {
        continue;
      } else if (S_ISREG(st.st_mode)) {
        found.files.push_back({std::move(name), stat_of(st), {}});
      } else if (S_ISLNK(st.st_mode)) {
        // Links and special files are listed as skipped with a reason, and are neither followed
        // nor read.
        found.skipped.push_back({std::move(name), "symbolic link"});
      } else {
        found.skipped.push_back({std::move(name), "special file"});
      }
    }
    return {};
  }

  const fs::path& top_;
  const int top_fd_;
  const IgnoreRules& rules_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> pending_;  // "dir/sub/"
  unsigned busy_ = 0;
  std::optional<Failure> failure_;
};

}  // namespace

Outcome<Scan> scan_folder(const fs::path& top, std::size_t expected_files) {
  Scan scan;
  // An eighth more than the expected count, so a folder that has grown a little does not
  // reallocate.
  scan.files.reserve(expected_files + expected_files / 8);
  // Taken before any stat, so the seen time is no later than any file's stat; hash_files passes it
  // to StatCache::put for the race check.
  scan.started_ns = now_ns();
  const IgnoreRules rules = IgnoreRules::load(top);
  const int top_fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top_fd < 0) return fail("cannot read " + top.string() + ": " + errno_text(errno));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_top{top_fd};

  // Most of a scan is the kernel looking up each file's stat, which other
  // cores can share: once the top shows more than one folder to read, more
  // threads take folders from the same list.
  FolderWalk walk(top, top_fd, rules);
  // The top is read alone so that its subfolders can decide whether helpers are worth starting.
  if (auto r = walk.read_top(scan); !r) return std::unexpected(std::move(r.error()));
  const unsigned cores = std::thread::hardware_concurrency();
  // At most four threads in all: with 8 cores, 3 helpers plus the caller. With fewer than two
  // folders pending, or a core count of 0 or 1, the caller works alone.
  const std::size_t helpers = walk.pending() < 2 ? 0 : std::clamp(cores, 1u, 4u) - 1;
  std::vector<Scan> found(helpers);
  {
    // The jthreads join at the end of this block, before the failure or the per-thread lists are
    // read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < helpers; ++i)
      threads.emplace_back([&walk, &found, i] { walk.work(found[i]); });
    walk.work(scan);
  }
  // A failure anywhere discards the whole scan.
  if (walk.failure()) return std::unexpected(std::move(*walk.failure()));
  for (Scan& more : found) {
    std::move(more.files.begin(), more.files.end(), std::back_inserter(scan.files));
    std::move(more.skipped.begin(), more.skipped.end(), std::back_inserter(scan.skipped));
  }
  // Sorted through an index: moving whole entries about cost as much again
  // as comparing their names.
  std::vector<std::uint32_t> order(scan.files.size());
  // order starts as 0..n-1 and is then sorted by the names it points to.
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return scan.files[a].name < scan.files[b].name; });
  std::vector<ScannedFile> sorted;
  // Reserves the old capacity, so the extra eighth of room is kept.
  sorted.reserve(scan.files.capacity());
  for (const std::uint32_t i : order) sorted.push_back(std::move(scan.files[i]));
  scan.files = std::move(sorted);
  std::sort(scan.skipped.begin(), scan.skipped.end(),
            [](const Skipped& a, const Skipped& b) { return a.name < b.name; });
  return scan;
}

// ---- reading ----

Outcome<FolderReader> FolderReader::open(const fs::path& top) {
  // The descriptor on top is kept for the reader's whole life; every read resolves its name
  // beneath it.
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read " + top.string() + ": " + errno_text(errno));
  return FolderReader(fd);
}

FolderReader::~FolderReader() {
  if (fd_ >= 0) ::close(fd_);
}

Outcome<std::string> FolderReader::read(const std::string& name,
                                        const std::optional<FileStat>& expected) const {
  // Resolved beneath the folder with no link anywhere on the way, so a folder
  // swapped for a link since the scan cannot lead outside.
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // RESOLVE_BENEATH rejects a path that leaves the folder (EXDEV), and RESOLVE_NO_SYMLINKS rejects
  // any link on the way (ELOOP).
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, fd_, name.c_str(), &how, sizeof how));
  // Kernels without openat2 give ENOSYS; plain openat with O_NOFOLLOW then refuses a link only as
  // the last part.
  if (fd < 0 && errno == ENOSYS) fd = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return fail(display_path(name) + " vanished while being read");
    if (errno == ELOOP || errno == EXDEV)
      return fail(display_path(name) + " is reached through a symbolic link");
    return fail("cannot read " + display_path(name) + ": " + errno_text(errno));
  }
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closer{fd};
  struct stat before {};
  if (::fstat(fd, &before) != 0) return fail("cannot read " + display_path(name) + ": " + errno_text(errno));
  // A name that was a file at scan time may since have become a folder or a device.
  if (!S_ISREG(before.st_mode)) return fail(display_path(name) + " is no longer a regular file");
  const FileStat first = stat_of(before);
  // Checked before the buffer is sized, so an oversized file never allocates its size.
  if (first.size > kMaxFileBytes)
    return fail(display_path(name) + " is over 4 GiB; files that large are not stored");
  const auto changed = [&] { return fail(display_path(name) + " changed while being read"); };
  // With the scan's stat given, a different size or mtime means the file changed after the scan,
  // and its hash would not match the stat that gets cached.
  if (expected && (expected->size != first.size || expected->mtime_ns != first.mtime_ns)) return changed();
  // Filled by the reads alone: zeroing a large file's buffer first would
  // cost as much again as reading it.
  std::string content;
  int read_error = 0;
  // Reads until size bytes or end of file; the returned done sets the string's length, so a file
  // that shrank comes back short.
  content.resize_and_overwrite(first.size, [&](char* buf, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::read(fd, buf + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the loop, and the bytes read so far are discarded below.
      if (n < 0) read_error = errno;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  if (read_error != 0) return fail("cannot read " + display_path(name) + ": " + errno_text(read_error));
  // Fewer bytes than the stat gave means the file shrank during the read.
  if (content.size() != first.size) return changed();
  char extra;
  // One more readable byte means the file grew.
  if (::read(fd, &extra, 1) != 0) return changed();
  struct stat after {};
  if (::fstat(fd, &after) != 0) return fail("cannot read " + display_path(name) + ": " + errno_text(errno));
  const FileStat last = stat_of(after);
  // ctime is compared as well, since it changes even when a write leaves the size and mtime as
  // they were.
  if (last.size != first.size || last.mtime_ns != first.mtime_ns || last.ctime_ns != first.ctime_ns)
    return changed();
  return content;
}

Outcome<std::size_t> hash_files(const fs::path& top, Scan& scan, StatCache& cache, Progress* progress,
                                const std::vector<bool>* wanted) {
  std::vector<std::size_t> todo;
  std::uint64_t todo_bytes = 0;
  StatCache::Walk walk(cache);
  for (std::size_t i = 0; i < scan.files.size(); ++i) {
    ScannedFile& f = scan.files[i];
    // When wanted is given it has one flag per scanned file; unwanted files keep an empty hash and
    // are not cached.
    if (wanted != nullptr && !(*wanted)[i]) continue;
    const CacheEntry* known = walk.find(f.name);
    // A cached hash is reused only when the recorded stat equals the scanned one; any other file
    // is read and hashed again.
    if (known != nullptr && known->stat == f.stat) {
      f.hash = StatCache::hash_text(*known);
    } else {
      todo.push_back(i);
      todo_bytes += f.stat.size;
    }
  }
  // Returns how many files were hashed: 0 when every hash came from the cache, and then the folder
  // is never opened.
  if (todo.empty()) return 0;
  // Checked only when something must actually be hashed.
  if (auto ready = core::digests_ready(); !ready) return fail(ready.error());
  auto reader = FolderReader::open(top);
  if (!reader) return std::unexpected(std::move(reader.error()));

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> finished{0};
  std::mutex mu;
  std::optional<Failure> failure;
  auto work = [&] {
    for (;;) {
      // Each worker claims the next unclaimed file; files are independent, so the order they
      // finish in does not matter.
      const std::size_t k = next.fetch_add(1);
      if (k >= todo.size()) return;
      ScannedFile& f = scan.files[todo[k]];
      // Passing the scan's stat makes read fail if the file changed since the scan.
      auto content = reader->read(f.name, f.stat);
      if (!content) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::move(content.error());
        // Pushing next past the end makes every worker stop after its current file.
        next = todo.size();
        return;
      }
      f.hash = core::sha3_256_hex(*content);
      finished.fetch_add(1);
    }
  };
  // One thread when all the files together are under 1 MiB; otherwise one per core, and at least
  // one.
  const unsigned threads = todo_bytes < (1u << 20) ? 1u : std::max(1u, std::thread::hardware_concurrency());
  // A lone thread with no progress shown runs on the caller. When progress is shown, even a single
  // worker runs apart so this thread can update the display.
  if (threads == 1 && (progress == nullptr || !progress->enabled())) {
    work();
  } else {
    std::vector<std::jthread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
    if (progress != nullptr && progress->enabled()) {
      // Polls every 50 ms until every file is hashed or the claims run out, which also happens on
      // a failure; the pool joins at the end of the block.
      while (finished.load() < todo.size() && next.load() < todo.size()) {
        progress->update(finished.load(), todo.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  // On a failure nothing is cached, though some hashes may already be filled in.
  if (failure) return std::unexpected(std::move(*failure));
  for (std::size_t i : todo) {
    const ScannedFile& f = scan.files[i];
    // seen is the scan's start, so a file changed within a tick of it is not cached and gets
    // hashed again next time.
    cache.put(f.name, f.stat, f.hash, scan.started_ns);
  }
  return todo.size();
}

// ---- status ----

std::string_view state_name(FileState state) {
  switch (state) {
    case FileState::Added: return "added";
    case FileState::Changed: return "changed";
    case FileState::Removed: return "removed";
    case FileState::Missing: return "missing";
  }
  // Reached only for a value outside the four named states.
  return "?";
}

std::vector<StatusEntry> compare(const fs::path& top,
                                 const std::vector<core::artifact::ManifestFile>& checkin, const Scan& scan) {
  // Expects checkin and scan.files both sorted by name, with each scanned file hashed; it walks
  // the two lists as one sorted merge.
  std::vector<StatusEntry> out;
  std::size_t i = 0, j = 0;
  auto absent = [&](const std::string& name) {
    struct stat st {};
    // lstat tells a name that now holds something else, such as a folder, a link or an ignored
    // file (Removed), from a name with nothing there at all (Missing).
    const bool something = ::lstat((top / name).c_str(), &st) == 0;
    out.push_back({name, something ? FileState::Removed : FileState::Missing});
  };
  while (i < checkin.size() || j < scan.files.size()) {
    if (j == scan.files.size() || (i < checkin.size() && checkin[i].name < scan.files[j].name)) {
      absent(checkin[i++].name);
    } else if (i == checkin.size() || scan.files[j].name < checkin[i].name) {
      out.push_back({scan.files[j++].name, FileState::Added});
    } else {
      // A name on both sides is reported only when its hashes differ.
      if (checkin[i].hash != scan.files[j].hash) out.push_back({checkin[i].name, FileState::Changed});
      ++i;
      ++j;
    }
  }
  return out;
}

// ---- safe names and writing ----

std::optional<std::string> unsafe_name(std::string_view name) {
  // The checks run in order and the first reason found is returned; nullopt means the name may be
  // used beneath the top.
  if (name.empty()) return "an empty name";
  if (name.find('\0') != std::string_view::npos) return "a name holding a NUL byte";
  if (name.front() == '/') return "an absolute path";
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const auto slash = name.find('/', start);
    const std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches "a//b" and a trailing '/', as in "a/".
    if (part.empty()) return "a path with an empty part";
    if (part == "." || part == "..") return "a path with a '" + std::string(part) + "' part";
    // Only the first part is checked, so a deeper part of that name is allowed.
    if (first && part == kStateFolder) return "a path inside " + std::string(kStateFolder) + "/";
    first = false;
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

std::optional<std::string> unsafe_names(const std::vector<core::artifact::ManifestFile>& files) {
  // Views into the names in files, valid only as long as files is.
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string_view> folders;
  for (const auto& f : files) {
    if (auto why = unsafe_name(f.name)) return "stored file " + display_path(f.name) + " is " + *why;
    if (!names.insert(f.name).second) return "stored file " + display_path(f.name) + " is named twice";
    std::string_view n = f.name;
    // Records every leading folder: "a/b/c" adds "a" and "a/b".
    for (auto slash = n.find('/'); slash != std::string_view::npos; slash = n.find('/', slash + 1)) {
      folders.insert(n.substr(0, slash));
    }
  }
  for (const auto& f : files) {
    // A file named like another's folder, as "a" beside "a/b", could not be written alongside it.
    if (folders.contains(f.name))
      return "stored file " + display_path(f.name) + " is also a folder of another";
  }
  return std::nullopt;
}

FolderWriter::FolderWriter(fs::path top) : top_(std::move(top)) {}

FolderWriter::~FolderWriter() {
  for (auto& [path, fd] : fds_) ::close(fd);
}

Outcome<int> FolderWriter::folder(const std::string& path, bool create) {
  // Open folders are cached by their path below the top, with "" standing for the top itself.
  if (const auto it = fds_.find(path); it != fds_.end()) return it->second;
  // Past 256 cached descriptors, all are closed and the cache starts over, so a descriptor handed
  // out earlier is usable only until the next call here.
  if (fds_.size() > 256) {
    for (auto& [p, fd] : fds_) ::close(fd);
    fds_.clear();
  }
  int fd = -1;
  if (path.empty()) {
    fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + top_.string() + ": " + errno_text(errno));
  } else {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // Parents are opened first, recursively and one part at a time with O_NOFOLLOW, so no part of
    // the path can be a link.
    auto parent_fd = folder(parent, create);
    if (!parent_fd) return std::unexpected(std::move(parent_fd.error()));
    fd = ::openat(*parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder is made only when it is missing and create is set; EEXIST from a concurrent mkdir
    // is accepted and the open is retried.
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(*parent_fd, leaf.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail("cannot create folder " + display_path(path) + ": " + errno_text(errno));
      }
      fd = ::openat(*parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return fail("refusing to write through " + display_path(path) +
                    ": it is a symbolic link or a file, not a folder");
      }
      // With create false, a missing folder is not a failure: -1 tells remove there is nothing
      // there to remove.
      if (errno == ENOENT) return -1;
      return fail("cannot open folder " + display_path(path) + ": " + errno_text(errno));
    }
  }
  fds_.emplace(path, fd);
  return fd;
}

Outcome<FileStat> FolderWriter::write(const std::string& name, std::string_view content) {
  const auto slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dir = folder(parent, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The pid and the counter make each temporary name unique within the folder across threads and
  // processes, and O_EXCL refuses any leftover.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = ".caldrex-tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
  const int fd = ::openat(*dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write " + display_path(name) + ": " + errno_text(errno));
  auto abandon = [&](int err) {
    ::close(fd);
    ::unlinkat(*dir, tmp.c_str(), 0);
    return fail("cannot write " + display_path(name) + ": " + errno_text(err));
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno);
    done += static_cast<std::size_t>(n);
  }
  // fchmod sets 0644 whatever the umask is.
  if (::fchmod(fd, 0644) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(*dir, tmp.c_str(), 0);
    return fail("cannot write " + display_path(name) + ": " + errno_text(err));
  }
  // rename replaces an existing file in one step, so a reader sees either the old content or the
  // new; a folder at the name makes it fail.
  if (::renameat(*dir, tmp.c_str(), *dir, leaf.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(*dir, tmp.c_str(), 0);
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
      return fail("cannot write " + display_path(name) + ": a folder is in the way");
    }
    return fail("cannot write " + display_path(name) + ": " + errno_text(err));
  }
  struct stat st {};
  // The stat is taken after the rename, at the final name, and it is what callers put in the stat
  // cache.
  if (::fstatat(*dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail("cannot read back " + display_path(name) + ": " + errno_text(errno));
  }
  return stat_of(st);
}

Outcome<void> FolderWriter::remove(const std::string& name) {
  std::string path = name;
  // The first pass removes the file and each later pass one parent folder on the way up: "a/b/c"
  // unlinks c, then removes a/b and then a while they are empty.
  for (bool file = true;; file = false) {
    const auto slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    auto dir = folder(parent, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // A missing folder holds nothing to remove.
    if (*dir < 0) return {};
    if (!file) {
      // Any cached descriptor on the folder is closed before the folder is removed, so the cache
      // never holds one for a removed folder.
      if (const auto it = fds_.find(path); it != fds_.end()) {
        ::close(it->second);
        fds_.erase(it);
      }
    }
    if (::unlinkat(*dir, leaf.c_str(), file ? 0 : AT_REMOVEDIR) != 0) {
      if (!file) return {};  // not empty: other files live there
      // A file that is already gone is fine, and its empty folders are still removed.
      if (errno != ENOENT) return fail("cannot remove " + display_path(name) + ": " + errno_text(errno));
    }
    if (parent.empty()) return {};
    path = parent;
  }
}

}  // namespace vorn::cli
