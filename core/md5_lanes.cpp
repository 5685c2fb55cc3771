/*
 * Runs the MD5 compression function on up to 16 independent messages at once, one message per
 * 32-bit vector lane: an AVX-512 kernel loads each lane's block whole and transposes the 16
 * blocks, while an AVX2 kernel gathers each message word across eight lanes. Both kernels load the
 * four chaining words from State on entry, update them block by block with the feed-forward
 * addition, and store them back. A caller can therefore call compress repeatedly on the same State
 * to continue every lane's message. widest() picks the kernel width once per process from the
 * CPU's features, and compress dispatches on the width the caller passes.
 */
#include "vorn/core/md5_lanes.hpp"

// GCC 12's AVX-512 intrinsics start from a self-initialised "undefined"
// vector and then warn about it wherever they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace vorn::core::md5_lanes {

namespace {

// Additive constant of each of the 64 steps, indexed 16 * round + step by both kernels.
constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Left-rotation amount per round, cycled every four steps: step i of round R uses kShift[R][i %
// 4], so step 5 of round 0 rotates by 12.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Which message word step i of a round reads.
constexpr int word(int round, int i) {
  // Being constexpr, each call folds to a constant index once the step loops are unrolled. For
  // example, round 1 step 3 reads word (15 + 1) % 16 = 0, round 2 step 1 reads word 8, and round 3
  // step 2 reads word 14.
  switch (round) {
    case 0: return i;
    case 1: return (5 * i + 1) % 16;
    case 2: return (3 * i + 5) % 16;
    default: return (7 * i) % 16;
  }
}

// Rounds of 16 steps written as loops the compiler unrolls; the boolean
// functions are one ternary-logic instruction each with AVX-512. A step's
// word and constant are added to `a`, known three steps ahead, before the
// boolean function of the step just done: the chain from one step to the
// next is then four instructions, not five. The empty asm keeps the
// compiler from folding the sum back into the chain.
#define VORN_MD5_ROUNDS(ROUND_BODY) \
  ROUND_BODY(0)                     \
  ROUND_BODY(1)                     \
  ROUND_BODY(2)                     \
  ROUND_BODY(3)

// Message words, column j holding word j of every lane's block: each
// lane's block is one load, then a 16 x 16 transpose of 32-bit words, much
// cheaper than gathering the columns.
__attribute__((target("avx512f"))) inline void transpose16(__m512i* m) {
  // First stage: interleaves the 32-bit words of rows 2k and 2k + 1, so t holds word pairs from
  // two rows side by side.
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(m[i], m[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(m[i], m[i + 1]);
  }
  // u[4g + w], 128-bit chunk c: word 4c + w of rows 4g .. 4g + 3.
  __m512i u[16];
  for (int g = 0; g < 16; g += 4) {
    u[g] = _mm512_unpacklo_epi64(t[g], t[g + 2]);
    u[g + 1] = _mm512_unpackhi_epi64(t[g], t[g + 2]);
    u[g + 2] = _mm512_unpacklo_epi64(t[g + 1], t[g + 3]);
    u[g + 3] = _mm512_unpackhi_epi64(t[g + 1], t[g + 3]);
  }
  // Last stage: assembles 128-bit chunks from the four row groups so that m[j] ends holding word j
  // of rows 0 to 15, lane i taken from row i.
  for (int w = 0; w < 4; ++w) {
    const __m512i v0 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0x44);
    const __m512i v1 = _mm512_shuffle_i32x4(u[w], u[4 + w], 0xee);
    const __m512i v2 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0x44);
    const __m512i v3 = _mm512_shuffle_i32x4(u[8 + w], u[12 + w], 0xee);
    m[w] = _mm512_shuffle_i32x4(v0, v2, 0x88);
    m[4 + w] = _mm512_shuffle_i32x4(v0, v2, 0xdd);
    m[8 + w] = _mm512_shuffle_i32x4(v1, v3, 0x88);
    m[12 + w] = _mm512_shuffle_i32x4(v1, v3, 0xdd);
  }
}

__attribute__((target("avx512f"))) void compress16(State& s, const unsigned char* const* data,
                                                   std::size_t blocks, std::uint32_t busy) {
  // Aligned loads: these rely on State's alignas(64) members.
  __m512i a = _mm512_load_si512(s.a), b = _mm512_load_si512(s.b);
  __m512i c = _mm512_load_si512(s.c), d = _mm512_load_si512(s.d);
  // An all-or-nothing mask per lane. A masked-off load touches no memory, so the data pointer of
  // an idle lane is never read and may be anything.
  __mmask16 load[16];
  for (int i = 0; i < 16; ++i) load[i] = (busy >> i & 1) != 0 ? 0xffff : 0;
  for (std::size_t n = 0; n < blocks; ++n) {
    __m512i m[16];
    // Row i is lane i's block n, 64 bytes past its block n - 1; the transpose turns the rows into
    // per-word columns.
    for (int i = 0; i < 16; ++i) m[i] = _mm512_maskz_loadu_epi32(load[i], data[i] + 64 * n);
    transpose16(m);
    // Chaining values before this block, added back after the 64 steps as MD5's feed-forward.
    const __m512i a0 = a, b0 = b, c0 = c, d0 = d;
#define VORN_MD5_ROUND512(R)                                                                      \
  _Pragma("GCC unroll 16") for (int i = 0; i < 16; ++i) {                                         \
    __m512i f;                                                                                    \
    if constexpr (R == 0) f = _mm512_ternarylogic_epi32(b, c, d, 0xca);                           \
    if constexpr (R == 1) f = _mm512_ternarylogic_epi32(b, c, d, 0xe4);                           \
    if constexpr (R == 2) f = _mm512_ternarylogic_epi32(b, c, d, 0x96);                           \
    if constexpr (R == 3) f = _mm512_ternarylogic_epi32(b, c, d, 0x39);                           \
    __m512i t = _mm512_add_epi32(                                                                 \
        a, _mm512_add_epi32(m[word(R, i)], _mm512_set1_epi32(static_cast<int>(kK[16 * R + i])))); \
    asm("" : "+v"(t));                                                                            \
    t = _mm512_add_epi32(t, f);                                                                   \
    t = _mm512_rolv_epi32(t, _mm512_set1_epi32(kShift[R][i % 4]));                                \
    a = d;                                                                                        \
    d = c;                                                                                        \
    c = b;                                                                                        \
    b = _mm512_add_epi32(b, t);                                                                   \
  }
    // Expands to rounds 0 to 3 in order. Each step shifts a, b, c, d one place, so after 16 steps
    // the roles are back where they started.
    VORN_MD5_ROUNDS(VORN_MD5_ROUND512)
#undef VORN_MD5_ROUND512
    a = _mm512_add_epi32(a, a0);
    b = _mm512_add_epi32(b, b0);
    c = _mm512_add_epi32(c, c0);
    d = _mm512_add_epi32(d, d0);
  }
  // All 16 lanes are stored; idle lanes hold whatever their zeroed words produced.
  _mm512_store_si512(s.a, a);
  _mm512_store_si512(s.b, b);
  _mm512_store_si512(s.c, c);
  _mm512_store_si512(s.d, d);
}

// Same contract as compress16 for 8 lanes. AVX2 has no masked full-row load or transpose to match,
// so each message word is gathered across lanes instead.
__attribute__((target("avx2"))) void compress8(State& s, const unsigned char* const* data, std::size_t blocks,
                                               std::uint32_t busy) {
  // 32-byte aligned loads of the first eight entries of each 16-wide State array.
  __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.a));
  __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.b));
  __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.c));
  __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.d));
  // The eight lane pointers, read as 64-bit addresses, four per vector; the gathers below use them
  // with a null base and scale 1, so each address is pointer plus offset.
  __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
  __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 4));
  const __m256i step = _mm256_set1_epi64x(64);
  // All-ones, used in round 3 to form the complement of d by xor.
  const __m256i ones = _mm256_set1_epi32(-1);
  const __m128i zero = _mm_setzero_si128();
  // -1 sets the sign bit, which is the bit a gather mask tests. Idle lanes get 0, so they load
  // nothing and receive the zero from the source operand.
  auto bit = [busy](int i) { return (busy >> i & 1) != 0 ? -1 : 0; };
  const __m128i busy_lo = _mm_setr_epi32(bit(0), bit(1), bit(2), bit(3));
  const __m128i busy_hi = _mm_setr_epi32(bit(4), bit(5), bit(6), bit(7));
  for (std::size_t n = 0; n < blocks; ++n) {
    __m256i m[16];
    for (int j = 0; j < 16; ++j) {
      // Word j sits 4 * j bytes into the block.
      const __m256i off = _mm256_set1_epi64x(4 * j);
      const __m128i wl = _mm256_mask_i64gather_epi32(zero, nullptr, _mm256_add_epi64(lo, off), busy_lo, 1);
      const __m128i wh = _mm256_mask_i64gather_epi32(zero, nullptr, _mm256_add_epi64(hi, off), busy_hi, 1);
      m[j] = _mm256_set_m128i(wh, wl);
    }
    const __m256i a0 = a, b0 = b, c0 = c, d0 = d;
#define VORN_MD5_ROUND256(R)                                                                      \
  _Pragma("GCC unroll 16") for (int i = 0; i < 16; ++i) {                                         \
    __m256i f;                                                                                    \
    if constexpr (R == 0) f = _mm256_or_si256(_mm256_and_si256(b, c), _mm256_andnot_si256(b, d)); \
    if constexpr (R == 1) f = _mm256_or_si256(_mm256_and_si256(d, b), _mm256_andnot_si256(d, c)); \
    if constexpr (R == 2) f = _mm256_xor_si256(_mm256_xor_si256(b, c), d);                        \
    if constexpr (R == 3) f = _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones))); \
    __m256i t = _mm256_add_epi32(                                                                 \
        a, _mm256_add_epi32(m[word(R, i)], _mm256_set1_epi32(static_cast<int>(kK[16 * R + i])))); \
    asm("" : "+x"(t));                                                                            \
    t = _mm256_add_epi32(t, f);                                                                   \
    const int r = kShift[R][i % 4];                                                               \
    t = _mm256_or_si256(_mm256_slli_epi32(t, r), _mm256_srli_epi32(t, 32 - r));                   \
    a = d;                                                                                        \
    d = c;                                                                                        \
    c = b;                                                                                        \
    b = _mm256_add_epi32(b, t);                                                                   \
  }
    // The same four rounds as the AVX-512 kernel, with plain boolean operations and shift-pair
    // rotation.
    VORN_MD5_ROUNDS(VORN_MD5_ROUND256)
#undef VORN_MD5_ROUND256
    a = _mm256_add_epi32(a, a0);
    b = _mm256_add_epi32(b, b0);
    c = _mm256_add_epi32(c, c0);
    d = _mm256_add_epi32(d, d0);
    // Moves every lane's pointer to its next 64-byte block, busy or not; idle lanes stay masked.
    lo = _mm256_add_epi64(lo, step);
    hi = _mm256_add_epi64(hi, step);
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.a), a);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.b), b);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.c), c);
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.d), d);
}

#undef VORN_MD5_ROUNDS

}  // namespace

std::size_t widest() {
  // A function-local static, so the CPU is probed once and concurrent first calls are safe.
  static const std::size_t lanes = [] {
    // Ensures the feature flags are filled in even if this first runs during static
    // initialisation.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return std::size_t{16};
    if (__builtin_cpu_supports("avx2")) return std::size_t{8};
    return std::size_t{0};
  }();
  return lanes;
}

void compress(State& state, const unsigned char* const* data, std::size_t blocks, std::size_t lanes,
              std::uint32_t busy) {
  // Any width other than 16 runs the 8-lane AVX2 kernel. The header requires callers to pass 8 or
  // 16, and no more than widest().
  if (lanes == 16) {
    compress16(state, data, blocks, busy);
  } else {
    compress8(state, data, blocks, busy);
  }
}

}  // namespace vorn::core::md5_lanes
