/*
 * Supplies the real clock behind the Clock interface and a saturating addition for deadlines.
 * SteadyClock hands out one shared instance, and its SleepUntil waits on an asio timer bound to
 * the awaiting coroutine's executor.
 */
#include "extenderutil/supervisor_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace extenderutil {
namespace {

namespace asio = boost::asio;

class steadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> SleepUntil(TimePoint deadline) override {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    // as_tuple turns a cancelled or failed wait into a returned error code instead of an
    // exception; the code is dropped, so cancellation just ends the sleep early.
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

std::shared_ptr<Clock> SteadyClock() {
  static const auto clock = std::make_shared<steadyClock>();
  return clock;
}

TimePoint Later(TimePoint t, std::chrono::seconds d) {
  // room is the whole seconds left before the end of the range, truncated, so t + d never passes
  // max when d < room; with t = max - 10s, any d of 10s or more gives max.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - t);
  return d >= room ? TimePoint::max() : t + d;
}

}  // namespace extenderutil
