#include "vorn/core/artifact/blob.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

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

libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

}  // namespace

Result<std::string> compress(std::string_view data) {
  if (data.empty()) return std::string();
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(VornCaldrexError::decompression(
        "content of " + std::to_string(data.size()) +
        " bytes is too large for the stored form (at most 4294967295 bytes)"));
  }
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

  // Text and code rarely inflate past 4x, so the first try usually fits;
  // each retry doubles, which bounds the wasted work by the final pass.
  constexpr std::uint64_t kFirstRatio = 4;
  constexpr std::uint64_t kMinBuffer = 64 * 1024;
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
