#include "tree_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vorn/core/hash.hpp"

namespace vorn::cli {

namespace {

// How far the readers may run ahead of the writer, so memory stays bounded
// whatever the size of the check-in.
constexpr std::size_t kWindow = 256;
// Folders a FreshFolder keeps open; past this, further ones are opened for
// each file, so a tree of many folders does not run out of descriptors.
constexpr std::size_t kOpenFolders = 256;

// Writes files into a folder nobody else writes in, from several threads at
// once. Nothing there can be in the way or be a link but what it made, so a
// file is created under its own name directly: four calls a file instead of
// the six of a write through a temporary name.
class FreshFolder {
 public:
  explicit FreshFolder(std::filesystem::path top) : top_(std::move(top)) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mode a FolderWriter gives every file, whatever the umask.
    chmod_ = (0644 & ~mask) != 0644;
  }
  FreshFolder(const FreshFolder&) = delete;
  FreshFolder& operator=(const FreshFolder&) = delete;
  ~FreshFolder() {
    for (auto& [path, fd] : fds_) ::close(fd);
  }

  Outcome<FileStat> write(const std::string& name, std::string_view content) {
    const auto slash = name.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    int owned_dir = -1;
    int dir = -1;
    {
      std::lock_guard lock(mu_);
      auto opened = folder(parent);
      if (!opened) return std::unexpected(std::move(opened.error()));
      dir = *opened;
      if (fds_.size() >= kOpenFolders && !fds_.contains(parent)) owned_dir = dir;
    }
    auto result = write_in(dir, name, leaf, content);
    if (owned_dir >= 0) ::close(owned_dir);
    return result;
  }

 private:
  Outcome<FileStat> write_in(int dir, const std::string& name, const std::string& leaf,
                             std::string_view content) const {
    const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EISDIR || errno == EEXIST)
        return fail("cannot write " + display_path(name) + ": a folder is in the way");
      return fail("cannot write " + display_path(name) + ": " + std::strerror(errno));
    }
    int err = 0;
    for (std::size_t done = 0; done < content.size() && err == 0;) {
      const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = errno;
      if (n > 0) done += static_cast<std::size_t>(n);
    }
    if (err == 0 && chmod_ && ::fchmod(fd, 0644) != 0) err = errno;
    struct stat st {};
    if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlinkat(dir, leaf.c_str(), 0);
      return fail("cannot write " + display_path(name) + ": " + std::strerror(err));
    }
    return stat_of(st);
  }

  // The folder at `path` below the top, made when missing; mu_ is held.
  Outcome<int> folder(const std::string& path) {
    if (const auto it = fds_.find(path); it != fds_.end()) return it->second;
    int fd = -1;
    if (path.empty()) {
      fd = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return fail("cannot open " + top_.string() + ": " + std::strerror(errno));
    } else {
      const auto slash = path.rfind('/');
      const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
      const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
      auto parent_fd = folder(parent);
      if (!parent_fd) return std::unexpected(std::move(parent_fd.error()));
      if (::mkdirat(*parent_fd, leaf.c_str(), 0777) != 0 && errno != EEXIST) {
        const int err = errno;
        if (fds_.size() >= kOpenFolders && !fds_.contains(parent)) ::close(*parent_fd);
        return fail("cannot create folder " + display_path(path) + ": " + std::strerror(err));
      }
      fd = ::openat(*parent_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int err = errno;
      if (fds_.size() >= kOpenFolders && !fds_.contains(parent)) ::close(*parent_fd);
      if (fd < 0) {
        if (err == ELOOP || err == ENOTDIR) {
          return fail("refusing to write through " + display_path(path) +
                      ": it is a symbolic link or a file, not a folder");
        }
        return fail("cannot open folder " + display_path(path) + ": " + std::strerror(err));
      }
    }
    if (fds_.size() < kOpenFolders) fds_.emplace(path, fd);
    return fd;
  }

  const std::filesystem::path top_;
  bool chmod_ = false;
  std::mutex mu_;
  std::unordered_map<std::string, int> fds_;
};

using WriteFn = std::function<Outcome<FileStat>(const std::string&, std::string_view)>;

// Readers inflate ahead of the caller's thread; with `on_readers` they also
// write each file as soon as they have it, so both cores write, and the
// caller's thread only checks the R card and fills the cache, in order.
Outcome<void> write_files(const core::repo::Repository& repo,
                          const std::vector<core::artifact::ManifestFile>& files, const WriteFn& write,
                          bool on_readers, StatCache& cache, Progress& progress,
                          const std::optional<std::string>& content_md5) {
  struct Slot {
    std::optional<core::Result<std::string>> content;
    std::optional<Outcome<FileStat>> stat;
    std::int64_t seen = 0;
  };
  std::vector<Slot> slots(files.size());
  std::mutex mu;
  std::condition_variable ready_cv, room_cv;
  std::size_t next = 0;     // the next index a reader takes
  std::size_t written = 0;  // how many the caller's thread has finished
  bool stop = false;

  auto reader = [&] {
    // Each reader keeps one read snapshot; without one it reads as any caller does.
    auto snapshot = repo.artifact_reader();
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu);
        room_cv.wait(lock, [&] { return stop || next >= files.size() || next < written + kWindow; });
        if (stop || next >= files.size()) return;
        k = next++;
      }
      auto content = snapshot ? snapshot->read_artifact(files[k].hash) : repo.read_artifact(files[k].hash);
      std::optional<Outcome<FileStat>> stat;
      std::int64_t seen = 0;
      if (on_readers && content) {
        seen = now_ns();
        stat = write(files[k].name, *content);
      }
      {
        std::lock_guard lock(mu);
        slots[k].content = std::move(content);
        slots[k].stat = std::move(stat);
        slots[k].seen = seen;
      }
      ready_cv.notify_all();
    }
  };
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<std::jthread> pool;
  if (!files.empty()) {
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(reader);
  }
  auto stop_readers = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    room_cv.notify_all();
    pool.clear();
  };

  core::Md5 md5;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Slot slot;
    {
      std::unique_lock lock(mu);
      ready_cv.wait(lock, [&] { return slots[i].content.has_value(); });
      slot = std::move(slots[i]);
      slots[i] = Slot{};
    }
    core::Result<std::string>& content = *slot.content;
    if (!content) {
      stop_readers();
      return fail(content.error(), "cannot read " + display_path(files[i].name) + " from the repository");
    }
    if (content_md5) md5.update(*content);
    if (!slot.stat) {
      slot.seen = now_ns();
      slot.stat = write(files[i].name, *content);
    }
    if (!*slot.stat) {
      stop_readers();
      return std::unexpected(std::move(slot.stat->error()));
    }
    cache.put(files[i].name, **slot.stat, files[i].hash, slot.seen);
    {
      std::lock_guard lock(mu);
      written = i + 1;
    }
    room_cv.notify_all();
    progress.update(i + 1, files.size());
  }
  stop_readers();
  if (content_md5) {
    if (const std::string got = md5.finish_hex(); got != *content_md5) {
      return fail("the check-in's files do not match its R card checksum (" + got + " instead of " +
                  *content_md5 + "): the repository is damaged");
    }
  }
  return {};
}

}  // namespace

Outcome<void> write_stored_files(const core::repo::Repository& repo,
                                 const std::vector<core::artifact::ManifestFile>& files, FolderWriter& writer,
                                 StatCache& cache, Progress& progress,
                                 const std::optional<std::string>& content_md5) {
  const WriteFn write = [&writer](const std::string& name, std::string_view content) {
    return writer.write(name, content);
  };
  return write_files(repo, files, write, false, cache, progress, content_md5);
}

Outcome<void> write_stored_files_fresh(const core::repo::Repository& repo,
                                       const std::vector<core::artifact::ManifestFile>& files,
                                       const std::filesystem::path& top, StatCache& cache, Progress& progress,
                                       const std::optional<std::string>& content_md5) {
  FreshFolder folder(top);
  const WriteFn write = [&folder](const std::string& name, std::string_view content) {
    return folder.write(name, content);
  };
  return write_files(repo, files, write, true, cache, progress, content_md5);
}

}  // namespace vorn::cli
