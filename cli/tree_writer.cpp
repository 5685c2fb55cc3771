#include "tree_writer.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vorn/core/hash.hpp"

namespace vorn::cli {

namespace {

// How far the readers may run ahead of the writer, so memory stays bounded
// whatever the size of the check-in.
constexpr std::size_t kWindow = 256;

}  // namespace

Outcome<void> write_stored_files(const core::repo::Repository& repo,
                                 const std::vector<core::artifact::ManifestFile>& files, FolderWriter& writer,
                                 StatCache& cache, Progress& progress,
                                 const std::optional<std::string>& content_md5) {
  struct Slot {
    std::optional<core::Result<std::string>> content;
  };
  std::vector<Slot> slots(files.size());
  std::mutex mu;
  std::condition_variable ready_cv, room_cv;
  std::size_t next = 0;     // the next index a reader takes
  std::size_t written = 0;  // how many the writer has finished
  bool stop = false;

  auto reader = [&] {
    for (;;) {
      std::size_t k;
      {
        std::unique_lock lock(mu);
        room_cv.wait(lock, [&] { return stop || next >= files.size() || next < written + kWindow; });
        if (stop || next >= files.size()) return;
        k = next++;
      }
      auto content = repo.read_artifact(files[k].hash);
      {
        std::lock_guard lock(mu);
        slots[k].content = std::move(content);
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
    core::Result<std::string> content;
    {
      std::unique_lock lock(mu);
      ready_cv.wait(lock, [&] { return slots[i].content.has_value(); });
      content = std::move(*slots[i].content);
      slots[i].content.reset();
    }
    if (!content) {
      stop_readers();
      return fail(content.error(), "cannot read " + display_path(files[i].name) + " from the repository");
    }
    if (content_md5) md5.update(*content);
    const std::int64_t seen = now_ns();
    auto stat = writer.write(files[i].name, *content);
    if (!stat) {
      stop_readers();
      return std::unexpected(std::move(stat.error()));
    }
    cache.put(files[i].name, *stat, files[i].hash, seen);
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

}  // namespace vorn::cli
