/*
 * Runs a coroutine that never ends on the given executor. It sleeps for period and measures how
 * long after the timer's expiry it actually resumed. Each lag goes to the registry, and a lag over
 * one second is also logged as a warning.
 */
#include "metrics/loop_lag.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/logging.hpp"

namespace metrics {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kStallWarning{1};

asio::awaitable<void> ProbeLoopLag(Registry& registry, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The expiry is set anew from now each round, so the time spent recording and logging is not
    // counted in the next lag.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto lag = std::chrono::steady_clock::now() - timer.expiry();
    registry.AddLoopLag(lag);
    if (lag > kStallWarning) {
      logging::Warningf("The io threads stalled for %.1f seconds: tasks held every one of them, and relays and "
                        "keepalives waited",
                        std::chrono::duration<double>(lag).count());
    }
  }
}

}  // namespace

void StartLoopLagProbe(const asio::any_io_executor& executor, Registry& registry, std::chrono::milliseconds period) {
  asio::co_spawn(executor, ProbeLoopLag(registry, period), asio::detached);
}

}  // namespace metrics
