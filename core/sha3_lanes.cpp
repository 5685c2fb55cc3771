#include "vorn/core/sha3_lanes.hpp"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector and then warn about it wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <utility>

namespace vorn::core::sha3_lanes {

namespace {

constexpr std::uint64_t kRoundConstant[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation of word x + 5y.
constexpr int kRotation[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// Where the pi step moves word x + 5y: to y + 5(2x + 3y).
constexpr int moved_to(int w) {
  const int x = w % 5, y = w / 5;
  return y + 5 * ((2 * x + 3 * y) % 5);
}

// The rotation count must be a constant for the immediate form.
template <int N>
__attribute__((target("avx512f"), always_inline)) inline __m512i rol(__m512i v) {
  if constexpr (N == 0) {
    return v;
  } else {
    return _mm512_rol_epi64(v, N);
  }
}

template <int... W>
__attribute__((target("avx512f"), always_inline)) inline void rho_pi(const __m512i* a, __m512i* b,
                                                                     std::integer_sequence<int, W...>) {
  ((b[moved_to(W)] = rol<kRotation[W]>(a[W])), ...);
}

// Theta's column parities and the chi step are three-input functions, one
// ternary-logic instruction each: 0x96 is a ^ b ^ c, 0xd2 is a ^ (~b & c).
__attribute__((target("avx512f"), always_inline)) inline void permute(__m512i* a) {
  for (int round = 0; round < 24; ++round) {
    __m512i c[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      c[x] = _mm512_ternarylogic_epi64(_mm512_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], 0x96), a[x + 15],
                                       a[x + 20], 0x96);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const __m512i left = c[(x + 4) % 5];
      const __m512i right = _mm512_rol_epi64(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 5; ++y) a[x + 5 * y] = _mm512_ternarylogic_epi64(a[x + 5 * y], left, right, 0x96);
    }
    __m512i b[25];
    rho_pi(a, b, std::make_integer_sequence<int, 25>());
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        a[x + 5 * y] =
            _mm512_ternarylogic_epi64(b[x + 5 * y], b[(x + 1) % 5 + 5 * y], b[(x + 2) % 5 + 5 * y], 0xd2);
      }
    }
    a[0] = _mm512_xor_si512(a[0], _mm512_set1_epi64(static_cast<long long>(kRoundConstant[round])));
  }
}

__attribute__((target("avx512f"))) void absorb8(State& s, const unsigned char* const* data,
                                                std::size_t blocks, std::uint32_t busy) {
  __m512i a[25];
  for (int w = 0; w < 25; ++w) a[w] = _mm512_load_si512(s.a[w]);
  const auto mask = static_cast<__mmask8>(busy);
  // Lanes left out point nowhere: their loads are masked off.
  __m512i at = _mm512_maskz_loadu_epi64(mask, data);
  const __m512i zero = _mm512_setzero_si512();
  for (std::size_t n = 0; n < blocks; ++n) {
#pragma GCC unroll 17
    for (int w = 0; w < 17; ++w) {
      const __m512i word_at = _mm512_add_epi64(at, _mm512_set1_epi64(8 * w));
      a[w] = _mm512_xor_si512(a[w], _mm512_mask_i64gather_epi64(zero, mask, word_at, nullptr, 1));
    }
    permute(a);
    at = _mm512_add_epi64(at, _mm512_set1_epi64(kRate));
  }
  for (int w = 0; w < 25; ++w) _mm512_store_si512(s.a[w], a[w]);
}

}  // namespace

bool available() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return yes;
}

void absorb(State& state, const unsigned char* const* data, std::size_t blocks, std::uint32_t busy) {
  absorb8(state, data, blocks, busy);
}

}  // namespace vorn::core::sha3_lanes
