// The stat cache as a data structure: lookups after puts in and out of name
// order, replacements, erasures, and what survives a save and a load.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "testing/temp_dir.hpp"
#include "workdir.hpp"

namespace vorn::cli {
namespace {

constexpr std::int64_t kSeen = 10'000'000'000'000;  // long after every mtime below

std::string hash_of(char c) { return std::string(64, c); }
FileStat stat_of(int n) { return FileStat{static_cast<std::uint64_t>(n), n * 1'000'000'000LL + 1, 0, 0}; }

// Checks `cache` against a plain map of what each name should give.
void expect_same(StatCache& cache, const std::map<std::string, std::pair<int, char>>& model,
                 const std::vector<std::string>& absent) {
  for (const auto& [name, want] : model) {
    const CacheEntry* e = cache.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->stat, stat_of(want.first)) << name;
    EXPECT_EQ(StatCache::hash_text(*e), hash_of(want.second)) << name;
  }
  for (const auto& name : absent) EXPECT_EQ(cache.find(name), nullptr) << name;
}

TEST(StatCacheTest, PutsInAnyOrderReplaceAndSurviveSaveAndLoad) {
  testing::TempDir top;
  std::filesystem::create_directories(top.path() / kStateFolder);
  StatCache cache;
  std::map<std::string, std::pair<int, char>> model;
  auto put = [&](const std::string& name, int n, char h) {
    cache.put(name, stat_of(n), hash_of(h), kSeen);
    model[name] = {n, h};
  };
  put("b", 1, 'a');
  put("d", 2, 'b');
  put("a", 3, 'c');  // before the last: waits to be merged
  put("c", 4, 'd');
  put("a", 5, 'e');  // twice while waiting: the later wins
  put("d", 6, 'f');  // replaces in place
  expect_same(cache, model, {"e", ""});
  put("c", 7, '0');  // after the merge
  cache.erase("b");
  model.erase("b");
  put("aa", 8, '1');
  cache.erase("aa");  // erased while waiting
  model.erase("aa");
  expect_same(cache, model, {"b", "aa"});
  put("0", 9, '2');  // waiting when the walk starts
  {
    StatCache::Walk walk(cache);
    for (const char* name : {"", "0", "a", "aa", "ab", "b", "c", "d", "e"}) {
      const CacheEntry* e = walk.find(name);
      ASSERT_EQ(e == nullptr, !model.contains(name)) << name;
      if (e != nullptr) {
        EXPECT_EQ(StatCache::hash_text(*e), hash_of(model[name].second)) << name;
      }
    }
  }

  // A racy file and a hash that is no content's name are forgotten, not kept.
  cache.put("c", FileStat{1, kSeen - 1000, 0, 0}, hash_of('2'), kSeen);
  cache.put("d", stat_of(9), "not a hash", kSeen);
  for (const char* bad : {"A", "g", ":", "/", "`", "\xe1"}) {
    cache.put("d", stat_of(9), hash_of('0') + bad, kSeen);
    cache.put("d", stat_of(9), std::string(bad) + hash_of('0').substr(1), kSeen);
  }
  model.erase("c");
  model.erase("d");
  expect_same(cache, model, {"c", "d"});

  ASSERT_TRUE(cache.save(top.path()));
  StatCache loaded = StatCache::load(top.path());
  expect_same(loaded, model, {"b", "aa", "c", "d"});
}

// A check-in's file list is kept with the database it came from, survives
// saves that do not set it again, and is replaced only by another check-in's.
TEST(StatCacheTest, CheckinListSurvivesSavesAndIsReplacedByAnother) {
  testing::TempDir top;
  std::filesystem::create_directories(top.path() / kStateFolder);
  const DatabaseId db{1, 2};
  const std::vector<core::artifact::ManifestFile> first = {{"a", hash_of('1')}, {"b/c", hash_of('f')}};
  const std::vector<core::artifact::ManifestFile> second = {{"z", hash_of('9')}};
  auto reload = [&](StatCache& cache) {
    ASSERT_TRUE(cache.save(top.path()));
    cache = StatCache::load(top.path());
  };
  auto same = [](const std::vector<core::artifact::ManifestFile>& a,
                 const std::vector<core::artifact::ManifestFile>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const auto& x, const auto& y) { return x.name == y.name && x.hash == y.hash; });
  };

  StatCache cache;
  cache.set_checkin("c1", db, first);
  reload(cache);
  ASSERT_TRUE(cache.knows_checkin("c1", db));
  EXPECT_FALSE(cache.knows_checkin("c1", DatabaseId{1, 3}));
  EXPECT_TRUE(same(cache.take_checkin_files(), first));
  cache.set_checkin("c1", db, second);  // the same check-in: the list cannot differ, so it stays
  reload(cache);                        // taken, set again and saved twice
  reload(cache);
  ASSERT_TRUE(cache.knows_checkin("c1", db));
  EXPECT_TRUE(same(cache.take_checkin_files(), first));

  cache.set_checkin("c2", db, second);
  reload(cache);
  EXPECT_FALSE(cache.knows_checkin("c1", db));
  ASSERT_TRUE(cache.knows_checkin("c2", db));
  EXPECT_TRUE(same(cache.take_checkin_files(), second));

  // A list with a name that cannot be stored is not kept at all.
  cache.set_checkin("c3", db, {{"a", hash_of('1')}, {"b", "not a hash"}});
  reload(cache);
  EXPECT_FALSE(cache.knows_checkin("c3", db));
  EXPECT_FALSE(cache.knows_checkin("c2", db));
}

}  // namespace
}  // namespace vorn::cli
