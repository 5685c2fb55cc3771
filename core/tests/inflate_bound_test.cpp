// The inflater must not trust a stored form's length prefix for its
// allocations: a damaged prefix may claim up to a thousand times what the
// stream really holds. This program counts the largest single allocation
// through a replaced global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "vorn/core/artifact/blob.hpp"

namespace {
std::atomic<std::size_t> largest{0};
}  // namespace

// The replacements pair malloc with free themselves; the warning cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  std::size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vorn::core::artifact {
namespace {

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string with_prefix(std::string stored, std::uint32_t n) {
  stored[0] = static_cast<char>(n >> 24);
  stored[1] = static_cast<char>(n >> 16);
  stored[2] = static_cast<char>(n >> 8);
  stored[3] = static_cast<char>(n);
  return stored;
}

TEST(InflateBoundTest, LyingPrefixCannotMakeItAllocate) {
  const std::string content = random_bytes(100 * 1024);
  auto stored = compress(content);
  ASSERT_TRUE(stored);
  const std::size_t stream = stored->size() - 4;
  struct Case {
    const char* name;
    std::uint32_t claimed;
  };
  const Case cases[] = {
      {"claims 1000x the stream", static_cast<std::uint32_t>(1000 * stream)},
      {"claims one byte more", static_cast<std::uint32_t>(content.size() + 1)},
      {"claims one byte less", static_cast<std::uint32_t>(content.size() - 1)},
  };
  for (const auto& c : cases) {
    const std::string damaged = with_prefix(*stored, c.claimed);
    largest = 0;
    auto out = decompress(damaged);
    const std::size_t peak = largest.load();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), ErrorKind::Decompression) << c.name;
    EXPECT_LT(peak, 8 * content.size()) << c.name << ": allocated " << peak;
  }
}

TEST(InflateBoundTest, HighlyCompressibleContentStillInflates) {
  const std::string zeros(16u << 20, '\0');
  auto stored = compress(zeros);
  ASSERT_TRUE(stored);
  largest = 0;
  auto out = decompress(*stored);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, zeros);
  // Grown by doubling, never past what the prefix states.
  EXPECT_LE(largest.load(), zeros.size() + 64);
}

}  // namespace
}  // namespace vorn::core::artifact
