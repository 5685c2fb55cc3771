#include "vorn/core/artifact/blob.hpp"

#include <libdeflate.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "vorn/support/pages.hpp"

namespace vorn::core::artifact {

namespace {

constexpr int kLevel = 6;
constexpr std::size_t kPrefix = 4;
// DEFLATE cannot expand data by more than about 1032:1, so a prefix claiming
// more than that is corrupt; checking it first keeps a damaged row from
// asking for gigabytes.
constexpr std::uint64_t kMaxRatio = 1032;
// From this size on a content is compressed without the scratch buffer.
constexpr std::size_t kDirectFrom = 1 << 20;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// A compressor per thread: its tables are reset by every call, so reusing it
// is as pure as a fresh one and spares an allocation per file.
libdeflate_compressor* thread_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(kLevel));
  return c.get();
}

VornCaldrexError too_large(std::size_t size) {
  return VornCaldrexError::decompression(
      "content of " + std::to_string(size) +
      " bytes is too large for the stored form (at most 4294967295 bytes)");
}

void put_u32(unsigned char* p, std::uint32_t n) {
  p[0] = static_cast<unsigned char>(n >> 24);
  p[1] = static_cast<unsigned char>(n >> 16);
  p[2] = static_cast<unsigned char>(n >> 8);
  p[3] = static_cast<unsigned char>(n);
}

Result<void> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t w = ::write(fd, p, size);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(VornCaldrexError::io({errno, std::system_category()}));
    if (w == 0) return std::unexpected(VornCaldrexError::io(std::make_error_code(std::errc::io_error)));
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return {};
}

// One chunk as raw DEFLATE at the stored form's level, primed with the 32 KiB
// before it so matches reach back across the seam as they would in one
// stream. Every chunk but the last ends on a byte boundary with a sync flush,
// so the chunks concatenate into one valid stream. Empty on failure.
std::string deflate_chunk(std::string_view data, std::size_t begin, std::size_t size, bool last) {
  constexpr std::size_t kWindow = 32 * 1024;
  z_stream zs{};
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out;
  bool ok = true;
  if (begin > 0) {
    const std::size_t n = std::min(kWindow, begin);
    ok = deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(data.data() + begin - n),
                              static_cast<uInt>(n)) == Z_OK;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + begin));
  zs.avail_in = static_cast<uInt>(size);
  std::size_t capacity = deflateBound(&zs, static_cast<uLong>(size)) + 64;
  try {
    while (ok) {
      out.resize(capacity);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + zs.total_out);
      zs.avail_out = static_cast<uInt>(capacity - zs.total_out);
      const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
      if (last ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0)) break;
      ok = (rc == Z_OK || rc == Z_BUF_ERROR) && zs.avail_out == 0;
      capacity *= 2;
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (ok) out.resize(zs.total_out);
  deflateEnd(&zs);
  return ok ? out : std::string();
}

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

Result<std::string> compress(std::string_view data) {
  if (data.empty()) return std::string();
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large(data.size()));
  libdeflate_compressor* c = thread_compressor();
  if (c == nullptr) return std::unexpected(VornCaldrexError::decompression("out of memory"));

  const auto n = static_cast<std::uint32_t>(data.size());
  const auto put_prefix = [n](char* p) {
    p[0] = static_cast<char>(n >> 24);
    p[1] = static_cast<char>(n >> 16);
    p[2] = static_cast<char>(n >> 8);
    p[3] = static_cast<char>(n);
  };
  const std::size_t bound = libdeflate_zlib_compress_bound(c, data.size());
  if (data.size() >= kDirectFrom) {
    // Straight into the result: its pages past what is written are never
    // touched, so they cost no memory, and a gigabyte is not copied twice.
    std::string out;
    std::size_t written = 0;
    try {
      out.resize_and_overwrite(kPrefix + bound, [&](char* p, std::size_t) {
        put_prefix(p);
        written = libdeflate_zlib_compress(c, data.data(), data.size(), p + kPrefix, bound);
        return written == 0 ? 0 : kPrefix + written;
      });
    } catch (const std::bad_alloc&) {
      return std::unexpected(VornCaldrexError::decompression("out of memory"));
    }
    if (written == 0)
      return std::unexpected(VornCaldrexError::decompression("compressor produced no output"));
    return out;
  }
  // Small contents go through a per-thread scratch buffer and are copied out
  // exactly: the bound is well above the usual result, and memory that is
  // touched once per call costs page faults on every call.
  thread_local std::string scratch;
  if (scratch.size() < bound) scratch.resize(bound);
  const std::size_t written = libdeflate_zlib_compress(c, data.data(), data.size(), scratch.data(), bound);
  if (written == 0) {
    return std::unexpected(VornCaldrexError::decompression("compressor produced no output"));
  }
  std::string out;
  // The callback's own size argument is not used: libstdc++ 12 passes the new
  // capacity there, not the size asked for.
  out.resize_and_overwrite(kPrefix + written, [&](char* p, std::size_t) {
    put_prefix(p);
    std::memcpy(p + kPrefix, scratch.data(), written);
    return kPrefix + written;
  });
  return out;
}

Result<std::uint64_t> compress_chunked(std::string_view data, int fd,
                                       const std::function<void(std::string_view)>& visit,
                                       const std::function<void(std::string_view)>& release,
                                       const ChunkedOptions& options) {
  if (data.empty()) return 0;
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(too_large(data.size()));
  // A chunk's length must fit zlib's 32-bit counters.
  const std::size_t chunk = std::clamp<std::size_t>(options.chunk_bytes, 1, std::size_t{1} << 30);
  const std::size_t count = (data.size() + chunk - 1) / chunk;
  const std::size_t in_flight = std::max<std::size_t>(options.in_flight, 1);
  const auto piece = [&](std::size_t i) { return data.substr(i * chunk, chunk); };

  struct Slot {
    std::string out;
    uLong adler = 0;  // of the chunk's input, taken on its worker
    bool done = false;
  };
  std::vector<Slot> slots(count);
  std::mutex mu;
  std::condition_variable cv;
  std::size_t queued = 0;  // chunks handed to the workers
  std::size_t taken = 0;   // chunks a worker has started
  bool stopping = false;
  std::vector<std::jthread> workers;
  // Declared after the workers, so it stops them before they are joined,
  // whichever way this function returns.
  struct Stop {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopping;
    ~Stop() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      cv.notify_all();
    }
  };
  for (unsigned w = 0; w < std::max(1u, options.workers); ++w) {
    workers.emplace_back([&] {
      for (;;) {
        std::size_t i = 0;
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return stopping || taken < queued; });
          if (stopping) return;
          i = taken++;
        }
        const std::string_view in = piece(i);
        std::string out = deflate_chunk(data, i * chunk, in.size(), i + 1 == count);
        const uLong adler =
            adler32_z(adler32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(in.data()), in.size());
        {
          std::lock_guard lock(mu);
          slots[i].out = std::move(out);
          slots[i].adler = adler;
          slots[i].done = true;
        }
        cv.notify_all();
      }
    });
  }
  const Stop stop{mu, cv, stopping};

  unsigned char head[6];
  put_u32(head, static_cast<std::uint32_t>(data.size()));
  head[4] = 0x78;  // deflate, 32 KiB window
  head[5] = 0x9c;  // level 6, no dictionary; a multiple of 31 with the byte before
  if (auto r = write_all(fd, head, sizeof head); !r) return std::unexpected(std::move(r.error()));
  std::uint64_t total = sizeof head;
  uLong adler = adler32_z(0, nullptr, 0);
  std::size_t written = 0;
  // Writes the next chunk out, waiting for it when `wait`; false when it is
  // not there yet.
  const auto write_next = [&](bool wait) -> Result<bool> {
    std::string out;
    uLong chunk_adler = 0;
    {
      std::unique_lock lock(mu);
      if (wait) cv.wait(lock, [&] { return slots[written].done; });
      if (!slots[written].done) return false;
      out = std::move(slots[written].out);
      chunk_adler = slots[written].adler;
    }
    if (out.empty()) return std::unexpected(VornCaldrexError::decompression("compressor produced no output"));
    if (auto r = write_all(fd, out.data(), out.size()); !r) return std::unexpected(std::move(r.error()));
    total += out.size();
    const std::string_view in = piece(written);
    adler = adler32_combine(adler, chunk_adler, static_cast<z_off_t>(in.size()));
    if (release) release(in);
    ++written;
    return true;
  };
  for (std::size_t i = 0; i < count; ++i) {
    while (i - written >= in_flight) {
      if (auto r = write_next(true); !r) return std::unexpected(std::move(r.error()));
    }
    {
      std::lock_guard lock(mu);
      queued = i + 1;
    }
    cv.notify_all();
    if (visit) visit(piece(i));
    while (written <= i) {
      auto r = write_next(false);
      if (!r) return std::unexpected(std::move(r.error()));
      if (!*r) break;
    }
  }
  while (written < count) {
    if (auto r = write_next(true); !r) return std::unexpected(std::move(r.error()));
  }
  unsigned char tail[4];
  put_u32(tail, static_cast<std::uint32_t>(adler));
  if (auto r = write_all(fd, tail, sizeof tail); !r) return std::unexpected(std::move(r.error()));
  return total + sizeof tail;
}

Result<std::uint64_t> stated_size(std::string_view stored) {
  if (stored.empty()) return 0;
  if (stored.size() < kPrefix) {
    return std::unexpected(
        VornCaldrexError::decompression("stored form is shorter than its 4-byte length prefix"));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(stored.data());
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

Result<std::string> decompress(std::string_view stored) {
  auto stated = stated_size(stored);
  if (!stated) return std::unexpected(std::move(stated.error()));
  if (stored.empty()) return std::string();
  const std::uint64_t size = *stated;
  const std::string_view stream = stored.substr(kPrefix);
  if (size > kMaxRatio * stream.size() + 64) {
    return std::unexpected(
        VornCaldrexError::decompression("length prefix " + std::to_string(size) + " is more than a " +
                                        std::to_string(stream.size()) + "-byte stream can hold"));
  }
  libdeflate_decompressor* d = thread_decompressor();
  if (d == nullptr) return std::unexpected(VornCaldrexError::decompression("out of memory"));

  // The prefix may lie (up to the ratio checked above), so the first buffer
  // is sized from the stream, not from the claim: an allocation never runs
  // far ahead of what the stream can hold. Seven times covers what source
  // text usually inflates to, so most contents inflate once; each retry
  // doubles, which bounds the wasted work by the final pass. Pages of a large
  // buffer are made present ahead (at most 16 times the stream).
  constexpr std::uint64_t kFirstRatio = 7;
  constexpr std::uint64_t kMinBuffer = 64 * 1024;
  constexpr std::uint64_t kPrefaultRatio = 16;
  std::uint64_t capacity = std::min(size, std::max(kMinBuffer, kFirstRatio * stream.size()));
  for (;;) {
    // resize_and_overwrite leaves the bytes uninitialised: only what
    // libdeflate writes is ever touched, and a success fills it exactly.
    std::string out;
    libdeflate_result rc = LIBDEFLATE_BAD_DATA;
    std::size_t consumed = 0;
    std::size_t produced = 0;
    try {
      out.resize_and_overwrite(capacity, [&](char* p, std::size_t) {
        support::prefault(p, std::min<std::uint64_t>(capacity, kPrefaultRatio * stream.size()));
        rc =
            libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), p, capacity, &consumed, &produced);
        return rc == LIBDEFLATE_SUCCESS ? produced : 0;
      });
    } catch (const std::bad_alloc&) {
      return std::unexpected(VornCaldrexError::decompression("out of memory"));
    }
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (capacity == size) {
        return std::unexpected(VornCaldrexError::decompression(
            "stream holds more than the " + std::to_string(size) + " bytes its length prefix states"));
      }
      capacity = std::min(size, capacity * 2);
      continue;
    }
    if (rc != LIBDEFLATE_SUCCESS) {
      return std::unexpected(VornCaldrexError::decompression("corrupt deflate stream"));
    }
    if (produced != size) {
      return std::unexpected(VornCaldrexError::decompression("stream holds " + std::to_string(produced) +
                                                             " bytes, its length prefix states " +
                                                             std::to_string(size)));
    }
    if (consumed != stream.size()) {
      return std::unexpected(VornCaldrexError::decompression("trailing bytes after the compressed stream"));
    }
    return out;
  }
}

}  // namespace vorn::core::artifact
