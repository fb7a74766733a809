#include "misc/cache/lru_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace {

using Evicted = std::vector<std::pair<std::string, int>>;

struct Fixture {
  Evicted evicted;
  misc::LruCache<std::string, int> cache;
  explicit Fixture(std::size_t capacity)
      : cache(capacity, [this](const std::string& k, int& v) { evicted.emplace_back(k, v); }) {}
};

TEST(LruCache, OverflowEvictsExactlyTheLeastRecentlyUsed) {
  constexpr int capacity = 65536;
  Fixture f(capacity);
  for (int i = 0; i < capacity; ++i) EXPECT_FALSE(f.cache.Add(std::to_string(i), i));
  EXPECT_TRUE(f.evicted.empty());

  EXPECT_TRUE(f.cache.Add("new", -1));
  EXPECT_EQ(f.evicted, (Evicted{{"0", 0}}));
  EXPECT_EQ(f.cache.Len(), std::size_t{capacity});
  EXPECT_FALSE(f.cache.Get("0"));
  EXPECT_EQ(f.cache.Get("new"), -1);
}

TEST(LruCache, GetAndAddRefreshRecency) {
  Fixture f(3);
  f.cache.Add("a", 1);
  f.cache.Add("b", 2);
  f.cache.Add("c", 3);
  EXPECT_EQ(f.cache.Get("a"), 1);  // b is now the oldest
  f.cache.Add("d", 4);
  f.cache.Add("c", 30);  // replacing refreshes and evicts nothing
  f.cache.Add("e", 5);
  EXPECT_EQ(f.evicted, (Evicted{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(f.cache.Get("c"), 30);
  EXPECT_EQ(f.cache.Len(), 3u);
}

TEST(LruCache, RemoveAndRemoveOldestHandEntriesToTheCallback) {
  Fixture f(4);
  EXPECT_FALSE(f.cache.RemoveOldest());
  f.cache.Add("a", 1);
  f.cache.Add("b", 2);
  f.cache.Add("c", 3);
  EXPECT_TRUE(f.cache.Remove("b"));
  EXPECT_FALSE(f.cache.Remove("b"));
  EXPECT_TRUE(f.cache.RemoveOldest());
  EXPECT_EQ(f.evicted, (Evicted{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(f.cache.Len(), 1u);
}

// A key whose entry has been replaced meanwhile keeps the new entry.
TEST(LruCache, RemoveOfAnExpectedValueLeavesAReplacementAlone) {
  Fixture f(4);
  f.cache.Add("a", 1);
  f.cache.Add("a", 2);
  EXPECT_FALSE(f.cache.Remove("a", 1));
  EXPECT_EQ(f.cache.Get("a"), 2);
  EXPECT_TRUE(f.cache.Remove("a", 2));
  EXPECT_EQ(f.evicted, (Evicted{{"a", 2}}));
}

TEST(LruCache, CallbackRunsOutsideTheLockAndMayUseTheCache) {
  std::unique_ptr<misc::LruCache<int, int>> cache;
  std::vector<std::size_t> lengths;
  cache = std::make_unique<misc::LruCache<int, int>>(1, [&](const int&, int&) { lengths.push_back(cache->Len()); });
  cache->Add(1, 1);
  cache->Add(2, 2);
  cache->Remove(2);
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 0}));
}

TEST(LruCache, ConcurrentUseKeepsTheCapacityAndEvictsEveryOverflow) {
  std::atomic<int> evictions{0};
  misc::LruCache<int, int> cache(100, [&](const int&, int&) { ++evictions; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        cache.Add(t * 10000 + i, i);
        cache.Get(t * 10000 + i / 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(cache.Len(), 100u);
  EXPECT_EQ(evictions.load(), 40000 - 100);
}

}  // namespace
