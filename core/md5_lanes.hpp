// The MD5 block function (RFC 1321) run on several independent messages at
// once, one per vector lane: 8 lanes with AVX2, 16 with AVX-512. This is the
// engine under md5_streams() in hash.hpp, which deals with message framing;
// here there are only whole 64-byte blocks. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core::md5_lanes {

inline constexpr std::size_t kMaxLanes = 16;

// Chaining values of every lane, by word: a[i] is lane i's A.
struct State {
  alignas(64) std::uint32_t a[kMaxLanes];
  alignas(64) std::uint32_t b[kMaxLanes];
  alignas(64) std::uint32_t c[kMaxLanes];
  alignas(64) std::uint32_t d[kMaxLanes];
};

// The lane count of the widest kernel this CPU can run: 16, 8, or 0 when it
// has neither AVX-512 nor AVX2.
std::size_t widest();

// Feeds `blocks` consecutive 64-byte blocks starting at data[i] into lane i
// of `state`, for every lane i of a `lanes`-wide kernel (8 or 16, and at
// most widest()) whose bit is set in `busy`. The other lanes read nothing
// and are left holding values of no use.
void compress(State& state, const unsigned char* const* data, std::size_t blocks, std::size_t lanes,
              std::uint32_t busy);

}  // namespace vorn::core::md5_lanes
