#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace resolver {

// A count of lookups that may ask name servers at the same time. Those beyond it wait, in
// order, until a slot is free or their deadline has passed.
class LookupSlots {
 public:
  using clock = std::chrono::steady_clock;

  LookupSlots(const boost::asio::any_io_executor& ex, std::size_t count);

  // True once a slot is held; false when the deadline came first.
  boost::asio::awaitable<bool> Acquire(clock::time_point deadline);
  // Gives a held slot back, to the longest waiter if there is one.
  void Release();

  // Holds an acquired slot until it goes out of scope.
  class Held {
   public:
    explicit Held(LookupSlots& slots) : slots_(slots) {}
    ~Held() { slots_.Release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    LookupSlots& slots_;
  };

 private:
  struct State;
  // Shared with the work posted to its strand, which may run after the owner is gone.
  std::shared_ptr<State> state_;
};

}  // namespace resolver
