// The stored form of artifact content: a 4-byte big-endian length of the
// content followed by one zlib stream (level 6); empty content is stored as
// zero bytes. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::core::artifact {

// The stored form of `data`. Content of 4 GiB or more cannot be described by
// the 32-bit prefix and is refused with Decompression.
[[nodiscard]] Result<std::string> compress(std::string_view data);

// The content behind a stored form. Decompression when the prefix and the
// stream disagree, the stream is corrupt, or bytes follow the stream.
[[nodiscard]] Result<std::string> decompress(std::string_view stored);

}  // namespace vorn::core::artifact
