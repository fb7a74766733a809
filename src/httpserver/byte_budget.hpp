#pragma once

#include <atomic>
#include <cstddef>

namespace httpserver {

// Bytes held against a limit, shared by the connections of a server across threads.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit) {}

  // Takes `n` bytes when they fit.
  bool TryTake(std::size_t n) {
    auto held = held_.load(std::memory_order_relaxed);
    do {
      if (held + n > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  // Takes bytes that are already here, over the limit or not.
  void Take(std::size_t n) { held_.fetch_add(n, std::memory_order_relaxed); }
  void Give(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  bool Spent() const { return held_.load(std::memory_order_relaxed) >= limit_; }
  std::size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};
};

}  // namespace httpserver
