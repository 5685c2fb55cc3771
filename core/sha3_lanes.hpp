// The Keccak-f[1600] permutation (FIPS 202) run on eight independent states
// at once, one per 64-bit lane of AVX-512 vectors. This is the engine under
// sha3_256_hex_each() in hash.hpp, which deals with padding; here there are
// only whole rate-sized blocks. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::core::sha3_lanes {

inline constexpr std::size_t kLanes = 8;
// The bytes of a SHA3-256 block: 1600 bits less twice the 256-bit digest.
inline constexpr std::size_t kRate = 136;

// Every lane's state, by word: a[w][i] is word w of lane i.
struct State {
  alignas(64) std::uint64_t a[25][kLanes];
};

// Whether this CPU can run absorb() (it has AVX-512).
bool available();

// For each lane i whose bit is set in `busy`: `blocks` consecutive blocks
// starting at data[i], each XORed into the rate part of lane i's state and
// then permuted. The other lanes read nothing and are left holding values
// of no use. Only when available().
void absorb(State& state, const unsigned char* const* data, std::size_t blocks, std::uint32_t busy);

}  // namespace vorn::core::sha3_lanes
