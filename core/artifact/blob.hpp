// The stored form of artifact content: a 4-byte big-endian length of the
// content followed by one zlib stream (level 6); empty content is stored as
// zero bytes. Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::core::artifact {

// The stored form of `data`. Content of 4 GiB or more cannot be described by
// the 32-bit prefix and is refused with Decompression.
[[nodiscard]] Result<std::string> compress(std::string_view data);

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
