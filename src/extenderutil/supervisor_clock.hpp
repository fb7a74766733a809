#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace extenderutil {

using TimePoint = std::chrono::steady_clock::time_point;

// The time the supervisor goes by and its waits; tests put a manual clock in its place.
class Clock {
 public:
  virtual ~Clock() = default;

  virtual TimePoint Now() = 0;
  // Returns once Now() has reached `deadline`, or early when the awaiting operation is
  // cancelled (as the losing side of `||` is).
  virtual boost::asio::awaitable<void> SleepUntil(TimePoint deadline) = 0;
};

std::shared_ptr<Clock> SteadyClock();

// t + d, held at the end of the clock's range instead of overflowing for a huge setting.
TimePoint Later(TimePoint t, std::chrono::seconds d);

}  // namespace extenderutil
