// The stored form of artifact content: a 4-byte big-endian length of the
// content followed by one zlib stream (level 6); empty content is stored as
// zero bytes. Pure functions, callable from any thread; compress_chunked
// runs threads of its own and returns once they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::core::artifact {

// The stored form of `data`. Content of 4 GiB or more cannot be described by
// the 32-bit prefix and is refused with Decompression.
[[nodiscard]] Result<std::string> compress(std::string_view data);

// How compress_chunked splits its work; tests lower the sizes.
struct ChunkedOptions {
  std::size_t chunk_bytes = 16 << 20;
  unsigned workers = 2;
  // Chunks taken from the input but not yet written out, at most: with the
  // chunk size this bounds the memory the compression holds.
  std::size_t in_flight = 4;
};

// The stored form of `data` written to `fd` from its current offset, for a
// content too large to hold compressed in memory. The zlib stream is made of
// chunks compressed on worker threads, each primed with the 32 KiB before it,
// so it inflates like compress()'s stream though its bytes differ. `visit`
// sees the chunks of `data` in order on the calling thread while later ones
// compress (a hash goes there); `release` gets each chunk once it has been
// both visited and compressed (a mapping's pages can be dropped then).
// Returns the stored form's size; Decompression as compress() for a content
// too large or a compressor failure, IO when `fd` cannot be written.
[[nodiscard]] Result<std::uint64_t> compress_chunked(std::string_view data, int fd,
                                                     const std::function<void(std::string_view)>& visit,
                                                     const std::function<void(std::string_view)>& release,
                                                     const ChunkedOptions& options = {});

// The content behind a stored form. Decompression when the prefix and the
// stream disagree, the stream is corrupt, or bytes follow the stream. The
// prefix is not trusted for the allocation: the output buffer starts small
// and grows as the stream proves it holds more, so a damaged prefix costs at
// most about twice what the stream really inflates to.
[[nodiscard]] Result<std::string> decompress(std::string_view stored);

// The content length a stored form states in its prefix (0 for the empty
// form), or Decompression when it is too short to have one.
[[nodiscard]] Result<std::uint64_t> stated_size(std::string_view stored);

}  // namespace vorn::core::artifact
