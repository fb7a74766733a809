#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace misc {

// A thread-safe least-recently-used cache. Every entry that leaves it (overflow, Remove,
// RemoveOldest) is handed to the eviction callback, which runs after the lock is released so
// that it may take its time or use the cache again.
template <class K, class V>
class LruCache {
 public:
  using OnEvict = std::function<void(const K&, V&)>;

  LruCache(std::size_t capacity, OnEvict onEvict)
      : capacity_(std::max<std::size_t>(capacity, 1)), onEvict_(std::move(onEvict)) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // Adds or replaces the entry and makes it the most recent; true when another entry was
  // evicted to make room.
  bool Add(const K& key, V value) {
    std::vector<std::pair<K, V>> gone;
    bool overflow = false;
    {
      std::lock_guard lock(m_);
      if (auto it = index_.find(key); it != index_.end()) {
        // The key stays, so nothing leaves the cache.
        order_.splice(order_.begin(), order_, it->second);
        it->second->second = std::move(value);
      } else {
        order_.emplace_front(key, std::move(value));
        index_.emplace(key, order_.begin());
        if (order_.size() > capacity_) {
          gone.push_back(takeOldest());
          overflow = true;
        }
      }
    }
    evict(gone);
    return overflow;
  }

  // The value, made the most recent; nothing when the key is absent.
  std::optional<V> Get(const K& key) {
    std::lock_guard lock(m_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // True when the key was present.
  bool Remove(const K& key) {
    std::vector<std::pair<K, V>> gone;
    {
      std::lock_guard lock(m_);
      auto it = index_.find(key);
      if (it == index_.end()) return false;
      gone.push_back(std::move(*it->second));
      order_.erase(it->second);
      index_.erase(it);
    }
    evict(gone);
    return true;
  }

  // Removes the entry only while its value is still `expected`; true when it was.
  bool Remove(const K& key, const V& expected) {
    std::vector<std::pair<K, V>> gone;
    {
      std::lock_guard lock(m_);
      auto it = index_.find(key);
      if (it == index_.end() || !(it->second->second == expected)) return false;
      gone.push_back(std::move(*it->second));
      order_.erase(it->second);
      index_.erase(it);
    }
    evict(gone);
    return true;
  }

  // Drops the least recently used entry; false when the cache is empty.
  bool RemoveOldest() {
    std::vector<std::pair<K, V>> gone;
    {
      std::lock_guard lock(m_);
      if (order_.empty()) return false;
      gone.push_back(takeOldest());
    }
    evict(gone);
    return true;
  }

  std::size_t Len() const {
    std::lock_guard lock(m_);
    return order_.size();
  }

 private:
  using Order = std::list<std::pair<K, V>>;

  std::pair<K, V> takeOldest() {
    auto last = std::prev(order_.end());
    std::pair<K, V> entry = std::move(*last);
    index_.erase(entry.first);
    order_.erase(last);
    return entry;
  }

  void evict(std::vector<std::pair<K, V>>& gone) {
    if (!onEvict_) return;
    for (auto& [key, value] : gone) onEvict_(key, value);
  }

  const std::size_t capacity_;
  const OnEvict onEvict_;
  mutable std::mutex m_;
  Order order_;
  std::unordered_map<K, typename Order::iterator> index_;
};

}  // namespace misc
