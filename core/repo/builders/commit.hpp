// CommitBuilder: describes one check-in (files, message, author, optional
// parent and branch) and writes it with Repository::commit_internal. Setters
// take the builder by value and return it, so calls chain; commit() consumes
// it. A builder belongs to one thread; it borrows its Repository, which must
// outlive it. Large contents are hashed and compressed in the background as
// they are added.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vorn/core/error.hpp"
#include "vorn/core/repo.hpp"

namespace vorn::core {
class Md5;
}  // namespace vorn::core

namespace vorn::core::repo {

namespace detail {

// The hash and stored form of one added content.
struct PreparedContent {
  std::filesystem::path path;  // read by the preparer when set
  std::string owned;           // what was read from `path`
  std::string_view content;    // only until the R card has taken it
  std::uint64_t size = 0;
  std::string hash;
  std::string stored;
  // A large content's stored form is spilled to this unlinked file instead
  // of `stored`; its size either way is `stored_size`.
  int stored_fd = -1;
  std::uint64_t stored_size = 0;
  // The preparer's own mapping of a large file at `path`: `content` points
  // into it, and its pages are dropped as they are used.
  std::shared_ptr<const char> mapping;
  bool md5_fed = false;  // streamed through the Md5 handed to get()
  std::optional<VornCaldrexError> error;
  bool already_stored = false;  // `hash` names a stored blob; nothing to prepare
  std::atomic<bool> ready{false};

  PreparedContent() = default;
  PreparedContent(const PreparedContent&) = delete;
  PreparedContent& operator=(const PreparedContent&) = delete;
  ~PreparedContent();
};

// From this size a content is compressed in chunks spilled to a file, so its
// memory does not grow with it; tests lower both sizes. Not thread-safe: set
// it while no commit runs.
void set_streaming(std::size_t from_bytes, std::size_t chunk_bytes);

// Gives back the pages under `piece` of a read-only file mapping of ours.
void drop_pages(std::string_view piece);

// The folder holding `file`, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& file);

// Hashes and compresses contents on worker threads as they are added, so that
// reading a tree and compressing it overlap; the commit then takes the results
// in whatever order it writes them. Small commits are done on the caller's
// thread. Added contents must stay in place until the preparer is destroyed.
class ContentPreparer {
 public:
  // Large stored forms are spilled to unlinked files in `spill_dir` (the
  // repository's folder), or in the system's temporary folder when empty.
  explicit ContentPreparer(std::filesystem::path spill_dir = {});
  ContentPreparer(const ContentPreparer&) = delete;
  ContentPreparer& operator=(const ContentPreparer&) = delete;
  ~ContentPreparer();

  void add(std::string_view content);
  // A content the preparer reads itself from `path`.
  void add_file(std::filesystem::path path);
  // Takes the place of a content already stored under `hash`.
  void add_stored(std::string_view hash);
  // Makes the workers take what they have not started yet in this order.
  void prioritize(std::span<const std::size_t> order);
  // Whether workers prepare the contents (else get() does, on its caller's thread).
  bool parallel() const { return !workers_.empty(); }
  bool any_stored() const { return any_stored_; }
  // The hashes of the contents added with add_stored, taken in `order`.
  std::vector<std::string_view> stored_hashes(std::span<const std::size_t> order) const;
  // The prepared form of the index-th content added; waits for it. With
  // workers it may be called from several threads at once. When this call
  // prepares a large content itself, `md5` is fed it on the way (md5_fed),
  // which spares reading it a second time.
  PreparedContent& get(std::size_t index, Md5* md5 = nullptr);

 private:
  void start_workers();
  void work();
  void prepare(PreparedContent& item, Md5* md5 = nullptr) const;

  const std::filesystem::path spill_dir_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::deque<PreparedContent> items_;  // a deque: elements never move
  std::vector<std::size_t> schedule_;  // indices into items_, in the order workers take them
  std::size_t next_ = 0;               // into schedule_
  std::size_t pending_bytes_ = 0;
  std::size_t pending_reads_ = 0;
  bool any_stored_ = false;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

}  // namespace detail

class CommitBuilder {
 public:
  explicit CommitBuilder(const Repository& repository);
  CommitBuilder(CommitBuilder&&) noexcept;
  CommitBuilder& operator=(CommitBuilder&&) noexcept;
  ~CommitBuilder();

  CommitBuilder message(std::string text) &&;
  CommitBuilder author(std::string text) &&;
  // The parent check-in's hash, or a unique prefix of it.
  CommitBuilder parent(std::string hash) &&;
  CommitBuilder branch(std::string name) &&;
  // Appends a file; pass the content as an rvalue to hand it over without a copy.
  CommitBuilder file(std::string name, std::string content) &&;
  // Appends a file whose content the builder does not copy (a mapped file,
  // say): it must stay valid and unchanged until commit() has returned.
  CommitBuilder file_view(std::string name, std::string_view content) &&;
  // Appends a file whose content is already stored under the artifact
  // `hash` (an unchanged file, say), so it is neither read, hashed nor
  // compressed again. commit() fails with ArtifactNotFound, writing
  // nothing, when the repository holds no content under that hash.
  CommitBuilder stored_file(std::string name, std::string hash) &&;
  // Appends a file the builder reads from `path` itself, on a worker thread,
  // so reading a tree overlaps hashing and compressing it. A file that cannot
  // be read fails commit() with IO, writing nothing. A large file is mapped
  // and its pages given back as it is stored, so prefer this to file_view
  // for one: the memory it holds does not grow with the file.
  CommitBuilder file_at(std::string name, std::filesystem::path path) &&;

  // Writes the check-in and returns its manifest hash. InvalidArtifact
  // "commit message is required" / "commit author is required" when unset
  // (empty texts count as set); otherwise what commit_internal returns.
  [[nodiscard]] Result<std::string> commit() &&;

 private:
  const Repository* repository_;
  struct File {
    std::string name;
    std::string owned;
    std::string_view content;  // `owned`, or the caller's memory
    bool stored = false;       // `owned` is the hash of a stored blob
  };
  // A deque, so that contents stay in place while workers read them.
  std::deque<File> files_;
  std::unique_ptr<detail::ContentPreparer> prepared_;
  std::optional<std::string> message_;
  std::optional<std::string> author_;
  std::optional<std::string> parent_;
  std::optional<std::string> branch_;
};

}  // namespace vorn::core::repo
