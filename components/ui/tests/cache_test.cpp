// CachedSource: answers named by full hashes come from memory after the
// first time, everything else always reaches the server, failures are never
// kept, and the budget holds.
#include "web/cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "fake_source.hpp"

namespace vorn::ui {
namespace {

using testing::FakeSource;
using testing::hash_of;

// Runs one call to the end and tells whether it succeeded.
bool run(const std::function<asio::awaitable<bool>()>& call) {
  asio::io_context io;
  auto done = asio::co_spawn(io, call(), asio::use_future);
  io.run();
  return done.get();
}

TEST(CachedSource, KeepsOnlyWhatAFullHashNames) {
  const std::string a = hash_of('a'), b = hash_of('b');
  const struct {
    const char* what;
    std::function<asio::awaitable<bool>(Source&)> call;
    bool kept;
  } cases[] = {
      {"files by full hash",
       [&](Source& s) -> asio::awaitable<bool> { co_return (co_await s.files("core", b)).has_value(); },
       true},
      {"files of the latest",
       [](Source& s) -> asio::awaitable<bool> { co_return (co_await s.files("core", "")).has_value(); },
       false},
      {"files by prefix",
       [](Source& s) -> asio::awaitable<bool> { co_return (co_await s.files("core", "bbbb")).has_value(); },
       false},
      {"cat by full hash",
       [&](Source& s) -> asio::awaitable<bool> {
         co_return (co_await s.cat("core", "README.md", b)).has_value();
       },
       true},
      {"cat by prefix",
       [](Source& s) -> asio::awaitable<bool> {
         co_return (co_await s.cat("core", "README.md", "bbbb")).has_value();
       },
       false},
      {"diff of full hashes",
       [&](Source& s) -> asio::awaitable<bool> { co_return (co_await s.diff("core", a, b)).has_value(); },
       true},
      {"diff from a prefix",
       [&](Source& s) -> asio::awaitable<bool> {
         co_return (co_await s.diff("core", "aaaa", b)).has_value();
       },
       false},
      {"check-in (its children change)",
       [&](Source& s) -> asio::awaitable<bool> { co_return (co_await s.checkin("core", b)).has_value(); },
       false},
      {"missing file: not kept",
       [&](Source& s) -> asio::awaitable<bool> {
         co_return !(co_await s.cat("core", "nope", b)).has_value();
       },
       false},
  };
  for (const auto& c : cases) {
    FakeSource fake;
    CachedSource cached(fake, 1 << 20);
    ASSERT_TRUE(run([&] { return c.call(cached); })) << c.what;
    ASSERT_TRUE(run([&] { return c.call(cached); })) << c.what;
    EXPECT_EQ(fake.calls, c.kept ? 1 : 2) << c.what;
  }
}

TEST(CachedSource, AKeptAnswerIsTheSameAnswer) {
  FakeSource fake;
  CachedSource cached(fake, 1 << 20);
  FileContent first, second;
  const std::string b = hash_of('b');
  ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
    auto r = co_await cached.cat("core", "src/a <b> & \"c\".txt", b);
    if (r) first = *r;
    co_return r.has_value();
  }));
  fake.down = true;  // from memory now, or not at all
  ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
    auto r = co_await cached.cat("core", "src/a <b> & \"c\".txt", b);
    if (r) second = *r;
    co_return r.has_value();
  }));
  EXPECT_EQ(second.bytes, "one\ntwo\nthree\n");
  EXPECT_EQ(second.bytes, first.bytes);
  EXPECT_EQ(second.checkin, b);
  EXPECT_EQ(second.name, first.name);
}

TEST(CachedSource, StaysWithinItsBudget) {
  FakeSource fake;
  // Room for about one file list of the fake repository, not two.
  std::size_t one = 0;
  {
    CachedSource probe(fake, 1 << 20);
    ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
      co_return (co_await probe.files("core", hash_of('b'))).has_value();
    }));
    one = probe.held();
  }
  ASSERT_GT(one, 0u);
  CachedSource cached(fake, one * 4 + one / 2);
  const auto files = [&](char c) {
    return run([&]() -> asio::awaitable<bool> {
      co_return (co_await cached.files("core", hash_of(c))).has_value();
    });
  };
  ASSERT_TRUE(files('b'));
  ASSERT_TRUE(files('a'));
  EXPECT_LE(cached.held(), one * 4 + one / 2);
  // The budget fits b and a; asking for b again is a hit.
  fake.calls = 0;
  ASSERT_TRUE(files('b'));
  EXPECT_EQ(fake.calls, 0);
  // A budget smaller than four answers keeps none (one answer may take at
  // most a quarter), but still answers.
  CachedSource tiny(fake, one);
  fake.calls = 0;
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(run([&]() -> asio::awaitable<bool> {
      co_return (co_await tiny.files("core", hash_of('b'))).has_value();
    }));
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(tiny.held(), 0u);
}

}  // namespace
}  // namespace vorn::ui
