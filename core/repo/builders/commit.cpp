#include "vorn/core/repo/builders/commit.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/time.hpp"

namespace vorn::core::repo {

namespace detail {

// Below this many bytes, or this many files to read, the work is done on
// the committing thread: starting threads would cost more than it saves.
constexpr std::size_t kParallelBytes = 256 * 1024;
constexpr std::size_t kParallelReads = 32;
// From this size a content's hash and compression run side by side.
constexpr std::size_t kSplitBytes = 8 << 20;

// From this size a content streams: compressed in chunks on workers of its
// own and spilled to a file, its input's pages dropped behind it. Below it
// the stored bytes stay exactly those of the one-shot compressor.
std::size_t stream_from = std::size_t{64} << 20;
std::size_t stream_chunk = std::size_t{16} << 20;

void set_streaming(std::size_t from_bytes, std::size_t chunk_bytes) {
  stream_from = from_bytes;
  stream_chunk = chunk_bytes;
}

std::filesystem::path folder_of(const std::filesystem::path& file) {
  std::filesystem::path folder = file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

PreparedContent::~PreparedContent() {
  if (stored_fd >= 0) ::close(stored_fd);
}

ContentPreparer::ContentPreparer(std::filesystem::path spill_dir) : spill_dir_(std::move(spill_dir)) {}

ContentPreparer::~ContentPreparer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  workers_.clear();  // joins
}

void ContentPreparer::add(std::string_view content) {
  {
    std::lock_guard lock(mu_);
    schedule_.push_back(items_.size());
    items_.emplace_back().content = content;
    pending_bytes_ += content.size();
  }
  if (workers_.empty() && pending_bytes_ >= kParallelBytes) start_workers();
  work_cv_.notify_one();
}

void ContentPreparer::add_file(std::filesystem::path path) {
  {
    std::lock_guard lock(mu_);
    schedule_.push_back(items_.size());
    items_.emplace_back().path = std::move(path);
    ++pending_reads_;
  }
  if (workers_.empty() && pending_reads_ >= kParallelReads) start_workers();
  work_cv_.notify_one();
}

void ContentPreparer::add_stored(std::string_view hash) {
  std::lock_guard lock(mu_);
  PreparedContent& item = items_.emplace_back();
  item.hash = hash;
  item.already_stored = true;
  item.ready.store(true, std::memory_order_release);
  any_stored_ = true;
}

void ContentPreparer::prioritize(std::span<const std::size_t> order) {
  std::lock_guard lock(mu_);
  std::vector<bool> taken(items_.size(), false);
  for (std::size_t k = 0; k < next_; ++k) taken[schedule_[k]] = true;
  schedule_.resize(next_);
  for (const std::size_t i : order) {
    if (!taken[i] && !items_[i].already_stored) schedule_.push_back(i);
  }
}

std::vector<std::string_view> ContentPreparer::stored_hashes(std::span<const std::size_t> order) const {
  // What add_stored set never changes, so this reads without the lock.
  std::vector<std::string_view> hashes;
  for (const std::size_t i : order) {
    if (items_[i].already_stored) hashes.push_back(items_[i].hash);
  }
  return hashes;
}

void ContentPreparer::start_workers() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) workers_.emplace_back([this] { work(); });
}

PreparedContent& ContentPreparer::get(std::size_t index, Md5* md5) {
  PreparedContent& item = items_[index];
  if (workers_.empty()) {
    if (!item.ready.load(std::memory_order_relaxed)) prepare(item, md5);
    return item;
  }
  item.ready.wait(false, std::memory_order_acquire);
  return item;
}

void ContentPreparer::work() {
  for (;;) {
    PreparedContent* item = nullptr;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || next_ < schedule_.size(); });
      if (stopping_) return;
      item = &items_[schedule_[next_++]];
    }
    prepare(*item);
    item->ready.notify_all();
  }
}

namespace {

// The whole file, read the way a tool reads a user's tree: one read call per
// file when it fits. A file of `map_from` bytes or more is mapped instead,
// read-only and private, into `mapping`: its pages are the file's own, so
// dropping them costs only a fault to read them back; `mapped` views it.
Result<std::string> read_whole(const std::filesystem::path& path, std::size_t map_from,
                               std::shared_ptr<const char>& mapping, std::string_view& mapped) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(VornCaldrexError::io({errno, std::system_category()}));
  std::string data;
  int err = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) err = errno;
  const auto size = static_cast<std::size_t>(st.st_size);
  if (err == 0 && S_ISREG(st.st_mode) && size >= map_from && size > 0) {
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      ::madvise(p, size, MADV_SEQUENTIAL);
      mapping.reset(static_cast<const char*>(p),
                    [size](const char* q) { ::munmap(const_cast<char*>(q), size); });
      mapped = std::string_view(mapping.get(), size);
      ::close(fd);
      return data;
    }
  }
  std::size_t got = 0;
  if (err == 0) {
    data.resize_and_overwrite(size, [&](char* buf, std::size_t) {
      while (got < size) {
        const ssize_t r = ::read(fd, buf + got, size - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) err = errno;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      return got;
    });
  }
  ::close(fd);
  if (err != 0) return std::unexpected(VornCaldrexError::io({err, std::system_category()}));
  return data;
}

}  // namespace

// Gives back the pages under `piece` of a mapping of ours.
void drop_pages(std::string_view piece) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(piece.data()) / page * page;
  const auto end = reinterpret_cast<std::uintptr_t>(piece.data() + piece.size());
  ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

namespace {

// An unlinked file in `dir` for a spilled stored form.
Result<int> spill_file(const std::filesystem::path& dir) {
  const std::filesystem::path folder = dir.empty() ? std::filesystem::temp_directory_path() : dir;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Not every file system has unnamed files.
  std::string name = (folder / ".vorn-spill-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(VornCaldrexError::io({errno, std::system_category()}));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

void ContentPreparer::prepare(PreparedContent& item, Md5* md5) const {
  if (!item.path.empty()) {
    auto read = read_whole(item.path, stream_from, item.mapping, item.content);
    if (!read) {
      item.error = std::move(read.error());
    } else if (!item.mapping) {
      item.owned = std::move(*read);
      item.content = item.owned;
    }
  }
  if (!item.error && item.content.size() >= stream_from) {
    item.size = item.content.size();
    auto fd = spill_file(spill_dir_);
    if (!fd) {
      item.error = std::move(fd.error());
    } else {
      item.stored_fd = *fd;
      Sha3_256 sha3;
      artifact::ChunkedOptions options;
      options.chunk_bytes = stream_chunk;
      const std::function<void(std::string_view)> release =
          item.mapping ? std::function<void(std::string_view)>(drop_pages) : nullptr;
      auto size = artifact::compress_chunked(
          item.content, item.stored_fd,
          [&](std::string_view piece) {
            sha3.update(piece);
            if (md5 != nullptr) md5->update(piece);
          },
          release, options);
      if (size) {
        item.md5_fed = md5 != nullptr;
        item.stored_size = *size;
        item.hash = sha3.finish_hex();
      } else {
        item.error = std::move(size.error());
      }
    }
  } else if (!item.error) {
    item.size = item.content.size();
    // A large content is hashed on a thread of its own while this one
    // compresses it, so one big file keeps both cores busy.
    std::optional<std::jthread> hasher;
    if (item.size >= kSplitBytes) {
      hasher.emplace([&item] { item.hash = sha3_256_hex(item.content); });
    } else {
      item.hash = sha3_256_hex(item.content);
    }
    if (auto stored = artifact::compress(item.content)) {
      item.stored = std::move(*stored);
      item.stored_size = item.stored.size();
    } else {
      item.error = std::move(stored.error());
    }
  }
  item.ready.store(true, std::memory_order_release);
}

}  // namespace detail

CommitBuilder CommitBuilder::message(std::string text) && {
  message_ = std::move(text);
  return std::move(*this);
}

CommitBuilder CommitBuilder::author(std::string text) && {
  author_ = std::move(text);
  return std::move(*this);
}

CommitBuilder CommitBuilder::parent(std::string hash) && {
  parent_ = std::move(hash);
  return std::move(*this);
}

CommitBuilder CommitBuilder::branch(std::string name) && {
  branch_ = std::move(name);
  return std::move(*this);
}

CommitBuilder CommitBuilder::file(std::string name, std::string content) && {
  File& added = files_.emplace_back(File{std::move(name), std::move(content), {}});
  added.content = added.owned;
  prepared_->add(added.content);
  return std::move(*this);
}

CommitBuilder CommitBuilder::file_view(std::string name, std::string_view content) && {
  files_.push_back(File{std::move(name), {}, content});
  prepared_->add(content);
  return std::move(*this);
}

CommitBuilder CommitBuilder::file_at(std::string name, std::filesystem::path path) && {
  files_.push_back(File{std::move(name), {}, {}});
  prepared_->add_file(std::move(path));
  return std::move(*this);
}

CommitBuilder CommitBuilder::stored_file(std::string name, std::string hash) && {
  File& added = files_.emplace_back(File{std::move(name), std::move(hash), {}, true});
  prepared_->add_stored(added.owned);
  return std::move(*this);
}

CommitBuilder::CommitBuilder(const Repository& repository)
    : repository_(&repository),
      prepared_(std::make_unique<detail::ContentPreparer>(detail::folder_of(repository.database().path()))) {}
CommitBuilder::CommitBuilder(CommitBuilder&&) noexcept = default;
CommitBuilder& CommitBuilder::operator=(CommitBuilder&&) noexcept = default;
CommitBuilder::~CommitBuilder() = default;

Result<std::string> CommitBuilder::commit() && {
  if (!message_) return std::unexpected(VornCaldrexError::invalid_artifact("commit message is required"));
  if (!author_) return std::unexpected(VornCaldrexError::invalid_artifact("commit author is required"));
  std::vector<FileRef> files;
  files.reserve(files_.size());
  for (const auto& f : files_) {
    files.push_back(f.stored ? FileRef{f.name, {}, f.owned} : FileRef{f.name, f.content});
  }
  const std::optional<std::string_view> parent =
      parent_ ? std::optional<std::string_view>(*parent_) : std::nullopt;
  const std::optional<std::string_view> branch =
      branch_ ? std::optional<std::string_view>(*branch_) : std::nullopt;
  return repository_->commit_internal(files, *message_, *author_, parent, branch, *prepared_);
}

namespace {

bool has_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

VornCaldrexError not_stored(std::string_view hash) {
  return VornCaldrexError::artifact_not_found(std::string(hash) + " (no content stored)");
}

constexpr std::string_view kStoredContent =
    "SELECT size, content FROM blob WHERE uuid = ?1 AND content IS NOT NULL";

// A stored form inflated and held to its row's stated size.
Result<std::string> checked_content(std::string_view hash, std::int64_t size, std::string_view stored) {
  auto content = artifact::decompress(stored);
  if (!content) return std::unexpected(std::move(content.error()));
  if (static_cast<std::int64_t>(content->size()) != size) {
    return std::unexpected(VornCaldrexError::decompression("artifact " + std::string(hash) + " holds " +
                                                           std::to_string(content->size()) +
                                                           " bytes, its row states " + std::to_string(size)));
  }
  return content;
}

// The content of a blob a file refers to by hash, for the R card. Its name is
// not checked again: the blob was verified when it was written.
Result<std::string> stored_content(Connection& conn, std::string_view hash) {
  auto select = conn.cached(kStoredContent);
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind_text(1, hash).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(not_stored(hash));
  return checked_content(hash, select->column_int64(0), select->column_blob(1));
}

// The contents of stored files, read and inflated ahead of the R card's
// digest by threads of their own, a chunk at a time in one read snapshot, while the
// digest takes them in name order. Unchanged files are most of a commit of
// a large tree, and reading them one at a time behind the digest, each row
// in a read transaction of its own, was most of its time. What is read ahead
// is bounded: a window of chunks, and a content stated larger than
// kLargeStored is left for the digest's thread to read when it gets there.
class StoredReadAhead {
 public:
  static constexpr std::size_t kChunk = 64;
  static constexpr std::size_t kWindow = 8;
  static constexpr std::int64_t kLargeStored = 128 << 10;

  StoredReadAhead(const Database& db, std::vector<std::string_view> hashes, unsigned readers)
      : db_(db),
        hashes_(std::move(hashes)),
        slots_(hashes_.size()),
        ready_((hashes_.size() + kChunk - 1) / kChunk, false) {
    for (unsigned i = 0; i < readers; ++i) readers_.emplace_back([this] { read(); });
  }
  StoredReadAhead(const StoredReadAhead&) = delete;
  StoredReadAhead& operator=(const StoredReadAhead&) = delete;
  ~StoredReadAhead() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    window_cv_.notify_all();
    readers_.clear();  // joins
  }

  // The k-th content; nullopt when it is large and left to the caller. Waits for it.
  Result<std::optional<std::string>> take(std::size_t k) {
    const std::size_t chunk = k / kChunk;
    {
      std::unique_lock lock(mu_);
      if (chunk != taking_) {
        taking_ = chunk;
        window_cv_.notify_all();
      }
      ready_cv_.wait(lock, [&] { return ready_[chunk]; });
    }
    Slot& slot = slots_[k];
    if (slot.error) return std::unexpected(std::move(*slot.error));
    if (slot.left) return std::optional<std::string>();
    return std::optional<std::string>(std::move(slot.content));
  }

 private:
  struct Slot {
    std::string content;
    std::optional<VornCaldrexError> error;
    bool left = false;
  };

  void read() {
    for (;;) {
      std::size_t chunk;
      {
        std::unique_lock lock(mu_);
        window_cv_.wait(lock,
                        [&] { return stopping_ || next_ >= ready_.size() || next_ < taking_ + kWindow; });
        if (stopping_ || next_ >= ready_.size()) return;
        chunk = next_++;
      }
      read_chunk(chunk);
      {
        std::lock_guard lock(mu_);
        ready_[chunk] = true;
      }
      ready_cv_.notify_all();
    }
  }

  // A connection is held for one chunk only, never while waiting for the
  // digest: with a small pool the digest's own reads must still get one.
  void read_chunk(std::size_t chunk) {
    const std::size_t begin = chunk * kChunk;
    const std::size_t end = std::min(hashes_.size(), begin + kChunk);
    auto fail_all = [&](const VornCaldrexError& e) {
      for (std::size_t k = begin; k < end; ++k) slots_[k].error = e;
    };
    auto conn = db_.checkout();
    if (!conn) return fail_all(conn.error());
    auto snapshot = ReadSnapshot::begin(*conn);
    if (!snapshot) return fail_all(snapshot.error());
    for (std::size_t k = begin; k < end; ++k) fill(*conn, hashes_[k], slots_[k]);
  }

  static void fill(Connection& conn, std::string_view hash, Slot& slot) {
    auto select = conn.cached(kStoredContent);
    if (!select) {
      slot.error = std::move(select.error());
      return;
    }
    auto row = select->bind_text(1, hash).step();
    if (!row || !*row) {
      slot.error = row ? not_stored(hash) : std::move(row.error());
      return;
    }
    if (select->column_int64(0) > kLargeStored) {
      slot.left = true;
      return;
    }
    auto content = checked_content(hash, select->column_int64(0), select->column_blob(1));
    if (!content) {
      slot.error = std::move(content.error());
    } else {
      slot.content = std::move(*content);
    }
  }

  const Database& db_;
  const std::vector<std::string_view> hashes_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable window_cv_;
  std::condition_variable ready_cv_;
  std::vector<bool> ready_;  // by chunk
  std::size_t next_ = 0;     // the next chunk a reader takes
  std::size_t taking_ = 0;   // the chunk the digest is in
  bool stopping_ = false;
  std::vector<std::jthread> readers_;
};

// Below this many stored files the digest's thread reads them itself.
constexpr std::size_t kReadAheadFrom = 2 * StoredReadAhead::kChunk;

// The R card: the MD5 of every file's content, one after the other in name
// order. Stored files are read back through `db`.
Result<std::string> content_md5(const Database& db, std::span<const std::size_t> order,
                                detail::ContentPreparer& prepared) {
  std::vector<std::string_view> stored_hashes = prepared.stored_hashes(order);
  std::optional<StoredReadAhead> ahead;
  if (stored_hashes.size() >= kReadAheadFrom) {
    const unsigned cores = std::clamp(std::thread::hardware_concurrency(), 1u, 2u);
    ahead.emplace(db, std::move(stored_hashes), cores);
  }
  std::size_t stored_seen = 0;
  Md5 md5;
  for (const std::size_t i : order) {
    detail::PreparedContent& item = prepared.get(i, &md5);
    if (item.error) return std::unexpected(*item.error);
    if (item.md5_fed) {
      item.content = {};
      item.mapping.reset();
      continue;
    }
    if (!item.already_stored) {
      if (item.mapping) {
        // Read again, a piece at a time, so the mapping's pages are given
        // back as they go.
        constexpr std::size_t kPiece = 8 << 20;
        for (std::size_t at = 0; at < item.content.size(); at += kPiece) {
          const std::string_view piece = item.content.substr(at, kPiece);
          md5.update(piece);
          detail::drop_pages(piece);
        }
        item.content = {};
        item.mapping.reset();
        continue;
      }
      md5.update(item.content);
      // What the preparer read is not needed any more; giving it back keeps
      // the workers on warm memory instead of fresh pages.
      if (!item.owned.empty()) std::string().swap(item.owned);
      continue;
    }
    if (ahead) {
      auto content = ahead->take(stored_seen++);
      if (!content) return std::unexpected(std::move(content.error()));
      if (*content) {
        md5.update(**content);
        continue;
      }
    }
    // Checked out for this one read, so the readers ahead never wait on it.
    auto conn = db.checkout();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto content = stored_content(*conn, item.hash);
    if (!content) return std::unexpected(std::move(content.error()));
    md5.update(*content);
  }
  return md5.finish_hex();
}

// The manifest of the check-in, named and in its stored form.
struct ManifestArtifact {
  artifact::CheckinManifest manifest;
  std::string text;
  std::string hash;
  std::string stored;
};

Result<ManifestArtifact> build_manifest(std::span<const FileRef> files, std::span<const std::size_t> order,
                                        detail::ContentPreparer& prepared, std::string content_md5,
                                        std::string_view message, std::string_view author,
                                        std::optional<std::string_view> parent,
                                        std::optional<std::string_view> branch, const ManifestTime& time) {
  ManifestArtifact out;
  artifact::CheckinManifest& manifest = out.manifest;
  manifest.files.reserve(order.size());
  for (const std::size_t i : order)
    manifest.files.push_back({std::string(files[i].name), prepared.get(i).hash});
  manifest.content_md5 = std::move(content_md5);
  manifest.comment = message;
  manifest.timestamp = time.timestamp;
  if (parent) manifest.parent = std::string(*parent);
  if (branch || !parent) manifest.branch = std::string(branch.value_or("trunk"));
  manifest.user = author;
  out.text = artifact::build_checkin_manifest(manifest);
  out.hash = sha3_256_hex(out.text);
  auto stored = artifact::compress(out.text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  out.stored = std::move(*stored);
  return out;
}

// The rid of a blob this transaction just inserted, or of the existing row
// an INSERT OR IGNORE left alone.
Result<std::int64_t> blob_rid(Connection& conn, std::string_view hash) {
  if (sqlite3_changes(conn.handle()) == 1) return conn.last_insert_rowid();
  auto select = conn.cached("SELECT rid FROM blob WHERE uuid = ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind_text(1, hash).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_rows_error());
  return select->column_int64(0);
}

// From this size a stored form is written into a zeroblob piece by piece:
// bound as a value, SQLite would first copy it whole into its record.
constexpr std::size_t kIncrementalBytes = 4 << 20;

// A spilled stored form is copied in from its file a piece at a time.
Result<void> write_in_place(Connection& conn, std::int64_t rid, const detail::PreparedContent& item) {
  sqlite3_blob* blob = nullptr;
  if (const int rc = sqlite3_blob_open(conn.handle(), "main", "blob", "content", rid, 1, &blob);
      rc != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return std::unexpected(from_sqlite(conn.handle(), rc));
  }
  constexpr std::size_t kPiece = 1 << 20;
  int rc = SQLITE_OK;
  std::optional<VornCaldrexError> read_error;
  std::string buffer(item.stored_fd >= 0 ? kPiece : 0, '\0');
  for (std::uint64_t at = 0; at < item.stored_size && rc == SQLITE_OK; at += kPiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, item.stored_size - at));
    const char* from = nullptr;
    if (item.stored_fd < 0) {
      from = item.stored.data() + at;
    } else {
      std::size_t got = 0;
      while (got < n) {
        const ssize_t r = ::pread(item.stored_fd, buffer.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          read_error = VornCaldrexError::io(r < 0 ? std::error_code(errno, std::system_category())
                                                  : std::make_error_code(std::errc::io_error));
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      if (read_error) break;
      from = buffer.data();
    }
    rc = sqlite3_blob_write(blob, from, static_cast<int>(n), static_cast<int>(at));
  }
  const int close_rc = sqlite3_blob_close(blob);
  if (read_error) return std::unexpected(std::move(*read_error));
  if (rc == SQLITE_OK) rc = close_rc;
  if (rc != SQLITE_OK) return std::unexpected(from_sqlite(conn.handle(), rc));
  return {};
}

// The row ids the parent check-in's file links already hold: of its files'
// names, and of its contents that are stored, by hash. A check-in keeps
// most of its parent's files, and one query over the parent's links finds
// their ids instead of a lookup per file; the rest are looked up as before.
struct ParentIds {
  std::unordered_map<std::string, std::int64_t, detail::StringHash, std::equal_to<>> fnid_by_name;
  std::unordered_map<std::string, std::int64_t, detail::StringHash, std::equal_to<>> rid_by_hash;
};

Result<ParentIds> parent_ids(Connection& conn, std::string_view parent) {
  auto stmt = conn.cached(
      "SELECT f.name, m.fnid, b.uuid, m.fid FROM blob p JOIN mlink m ON m.mid = p.rid"
      " JOIN filename f ON f.fnid = m.fnid JOIN blob b ON b.rid = m.fid"
      " WHERE p.uuid = ?1 AND b.content IS NOT NULL");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  stmt->bind_text(1, parent);
  ParentIds ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    ids.fnid_by_name.emplace(stmt->column_text(0), stmt->column_int64(1));
    ids.rid_by_hash.emplace(stmt->column_text(2), stmt->column_int64(3));
  }
  return ids;
}

// The files' blobs in name order, so rids come out the same however the
// files were added; their rids in that order.
Result<std::vector<std::int64_t>> write_file_blobs(Connection& conn, std::span<const std::size_t> order,
                                                   detail::ContentPreparer& prepared,
                                                   const ParentIds& known) {
  std::vector<std::int64_t> file_rids;
  file_rids.reserve(order.size());
  auto insert = conn.cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
  if (!insert) return std::unexpected(std::move(insert.error()));
  auto insert_large =
      conn.cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, zeroblob(?3))");
  if (!insert_large) return std::unexpected(std::move(insert_large.error()));
  for (const std::size_t i : order) {
    detail::PreparedContent& item = prepared.get(i);
    if (item.error) return std::unexpected(*item.error);
    if (item.already_stored) {
      // Checked under the write lock: the rid must be of a blob that holds
      // content now (as the parent's were, when read in this transaction).
      if (const auto it = known.rid_by_hash.find(item.hash); it != known.rid_by_hash.end()) {
        file_rids.push_back(it->second);
        continue;
      }
      auto select = conn.cached("SELECT rid FROM blob WHERE uuid = ?1 AND content IS NOT NULL");
      if (!select) return std::unexpected(std::move(select.error()));
      auto row = select->bind_text(1, item.hash).step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::unexpected(not_stored(item.hash));
      file_rids.push_back(select->column_int64(0));
      continue;
    }
    const bool large = item.stored_fd >= 0 || item.stored.size() >= kIncrementalBytes;
    if (const int limit = sqlite3_limit(conn.handle(), SQLITE_LIMIT_LENGTH, -1);
        large && item.stored_size > static_cast<std::uint64_t>(limit)) {
      return std::unexpected(VornCaldrexError::too_large(
          "stored form of " + std::to_string(item.stored_size) + " bytes is over the repository's limit of " +
          std::to_string(limit) + " bytes per blob"));
    }
    Statement& stmt = large ? *insert_large : *insert;
    stmt.bind_text(1, item.hash).bind(2, static_cast<std::int64_t>(item.size));
    if (large) {
      stmt.bind(3, static_cast<std::int64_t>(item.stored_size));
    } else {
      stmt.bind_blob(3, item.stored);
    }
    if (auto r = stmt.run(); !r) return std::unexpected(std::move(r.error()));
    const bool inserted = sqlite3_changes(conn.handle()) == 1;
    auto rid = blob_rid(conn, item.hash);
    if (!rid) return std::unexpected(std::move(rid.error()));
    if (large && inserted) {
      if (auto r = write_in_place(conn, *rid, item); !r) return std::unexpected(std::move(r.error()));
    }
    file_rids.push_back(*rid);
    std::string().swap(item.stored);  // the row holds it now
    if (item.stored_fd >= 0) ::close(std::exchange(item.stored_fd, -1));
  }
  return file_rids;
}

// Everything a check-in writes after its files' blobs, inside the caller's
// transaction: the manifest naming them as one more blob, then the rows
// that index it (its timeline event, its parent link or leaf mark, its branch
// tags, one file link per file). Rows are written in the same order as
// always, so rids come out the same; any failure returns before the caller
// commits, so a check-in lands whole or not at all.
Result<std::string> write_checkin(Transaction& tx, std::span<const std::int64_t> file_rids,
                                  const std::unordered_map<std::string, std::int64_t>& fnids,
                                  const ManifestArtifact& ci, const ManifestTime& time,
                                  std::optional<std::string_view> parent,
                                  std::optional<std::string_view> branch, std::string_view author,
                                  std::string_view message) {
  Connection& conn = tx.connection();
  std::int64_t manifest_rid = 0;
  {
    auto insert = conn.cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    insert->bind_text(1, ci.hash).bind(2, static_cast<std::int64_t>(ci.text.size())).bind_blob(3, ci.stored);
    if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
    auto rid = blob_rid(conn, ci.hash);
    if (!rid) return std::unexpected(std::move(rid.error()));
    manifest_rid = *rid;
  }
  const double mtime = time.julian_day;
  {
    auto event =
        conn.cached("INSERT INTO event(type, objid, mtime, user, comment) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!event) return std::unexpected(std::move(event.error()));
    event->bind_text(1, "ci").bind(2, manifest_rid).bind(3, mtime).bind_text(4, author).bind_text(5, message);
    if (auto r = event->run(); !r) return std::unexpected(std::move(r.error()));
  }

  std::optional<std::int64_t> parent_rid;
  if (parent) {
    auto rid = tx.get_rid_by_hash(*parent);
    if (!rid) return std::unexpected(std::move(rid.error()));
    parent_rid = *rid;
    if (auto r = tx.insert_plink(*parent_rid, manifest_rid, mtime); !r)
      return std::unexpected(std::move(r.error()));
  } else if (auto r = tx.insert_leaf(manifest_rid); !r) {
    return std::unexpected(std::move(r.error()));
  }

  const std::string_view branch_name = branch.value_or("trunk");
  auto tag_branch = tx.get_or_create_tag("branch");
  if (!tag_branch) return std::unexpected(std::move(tag_branch.error()));
  if (auto r = tx.insert_tagxref(*tag_branch, 2, manifest_rid, branch_name, mtime); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto tag_sym = tx.get_or_create_tag("sym-" + std::string(branch_name));
  if (!tag_sym) return std::unexpected(std::move(tag_sym.error()));
  if (auto r = tx.insert_tagxref(*tag_sym, 2, manifest_rid, std::nullopt, mtime); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (parent && branch) {
    auto parent_branch = tx.get_checkin_branch(*parent_rid);
    if (!parent_branch) return std::unexpected(std::move(parent_branch.error()));
    if (*parent_branch != branch_name) {
      auto tag_old = tx.get_or_create_tag("sym-" + *parent_branch);
      if (!tag_old) return std::unexpected(std::move(tag_old.error()));
      if (auto r = tx.insert_tagxref(*tag_old, 0, manifest_rid, std::nullopt, mtime); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  links.reserve(ci.manifest.files.size());
  for (std::size_t k = 0; k < ci.manifest.files.size(); ++k) {
    const auto fnid = fnids.find(ci.manifest.files[k].name);
    if (fnid == fnids.end()) return std::unexpected(no_rows_error());
    links.emplace_back(file_rids[k], fnid->second);
  }
  if (auto r = tx.insert_mlinks(manifest_rid, links); !r) return std::unexpected(std::move(r.error()));
  return ci.hash;
}

}  // namespace

Result<std::string> Repository::commit_internal(std::span<const FileRef> files, std::string_view message,
                                                std::string_view author,
                                                std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch) const {
  detail::ContentPreparer prepared(detail::folder_of(db_.path()));
  for (const auto& f : files) {
    if (f.stored_hash.empty()) {
      prepared.add(f.content);
    } else {
      prepared.add_stored(f.stored_hash);
    }
  }
  return commit_internal(files, message, author, parent, branch, prepared);
}

Result<std::string> Repository::commit_internal(std::span<const FileRef> files, std::string_view message,
                                                std::string_view author,
                                                std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch,
                                                detail::ContentPreparer& prepared) const {
  // These are written into single manifest lines unescaped; a line feed would
  // split a card and leave a check-in no reader can parse.
  if (has_line_feed(author))
    return std::unexpected(VornCaldrexError::invalid_artifact("commit author must not contain a line feed"));
  if (parent && has_line_feed(*parent)) {
    return std::unexpected(VornCaldrexError::invalid_artifact("commit parent must not contain a line feed"));
  }
  if (branch && has_line_feed(*branch)) {
    return std::unexpected(VornCaldrexError::invalid_artifact("commit branch must not contain a line feed"));
  }

  const ManifestTime time = manifest_time(std::chrono::system_clock::now());
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].name < files[b].name; });
  // The workers take what is left in the order the rows are written, so the
  // inserts can start on the first files while the last are compressed.
  prepared.prioritize(order);

  // The R card follows the workers on a thread of its own and is needed only
  // for the manifest, after the files' rows. Without workers a content is
  // prepared by whichever thread asks for it first, so the digest then runs
  // here, before the rows. With stored files it also reads the repository,
  // on connections of its own, each held for one read and never while
  // waiting: it runs beside the transaction only when the pool has a
  // connection to spare, as it must not wait for the one the transaction holds.
  const bool any_stored = prepared.any_stored();
  Result<std::string> md5 = std::string();
  std::optional<std::jthread> md5_thread;
  if (prepared.parallel() && (!any_stored || db_.max_connections() > 1)) {
    md5_thread.emplace([&] { md5 = content_md5(db_, order, prepared); });
  } else {
    md5 = content_md5(db_, order, prepared);
    if (!md5) return std::unexpected(std::move(md5.error()));
  }
  // The write lock is taken now and each file's row written as soon as the
  // workers have it, so a tree is compressed and stored in one pass; the
  // check-in still lands whole or not at all.
  auto tx = Transaction::begin(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto written = [&]() -> Result<std::string> {
    // The names' rows depend on nothing the workers make, so they are written
    // while the first contents are still being compressed rather than after.
    ParentIds known;
    if (parent) {
      auto ids = parent_ids(tx->connection(), *parent);
      if (!ids) return std::unexpected(std::move(ids.error()));
      known = std::move(*ids);
    }
    // New names get their rows in name order, as when every name is asked for.
    std::vector<std::string_view> names;
    for (const std::size_t i : order) {
      if (!known.fnid_by_name.contains(files[i].name)) names.push_back(files[i].name);
    }
    auto fnids = tx->get_or_create_filenames(names);
    if (!fnids) return std::unexpected(std::move(fnids.error()));
    fnids->insert(std::make_move_iterator(known.fnid_by_name.begin()),
                  std::make_move_iterator(known.fnid_by_name.end()));
    auto file_rids = write_file_blobs(tx->connection(), order, prepared, known);
    if (!file_rids) return std::unexpected(std::move(file_rids.error()));
    if (md5_thread) md5_thread.reset();  // joins
    if (!md5) return std::unexpected(std::move(md5.error()));
    auto manifest =
        build_manifest(files, order, prepared, std::move(*md5), message, author, parent, branch, time);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    return write_checkin(*tx, *file_rids, *fnids, *manifest, time, parent, branch, author, message);
  };
  auto hash = written();
  if (!hash) {
    // The write's error is the one to report; a failed ROLLBACK is handled
    // by the transaction (its connection is closed, which rolls back).
    (void)tx->rollback();
    return hash;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return hash;
}

}  // namespace vorn::core::repo
