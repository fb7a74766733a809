/*
 * Runs one detached coroutine on the io context that wakes every ten seconds, reads the relay
 * gauge and asks TrimPolicy whether to trim. When the answer is yes, it runs malloc_trim(0) on the
 * blocking pool and logs how long that took and how many relays were open.
 */
#include "heaptrim/heap_trimmer.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>

#include "heaptrim/relay_gauge.hpp"
#include "heaptrim/trim_policy.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"

namespace heaptrim {
namespace {

constexpr std::chrono::seconds kTrimTick{10};

boost::asio::awaitable<void> trimAfterBursts() {
  boost::asio::steady_timer timer(net::Io());
  // Created once outside the loop, so whatever state the policy keeps carries from tick to tick.
  TrimPolicy policy;
  while (true) {
    timer.expires_after(kTrimTick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto gauge = ReadRelayGauge();
    if (!policy.Tick(gauge.open, gauge.peak)) continue;
    // It can take milliseconds on a large heap: never on an io thread.
    auto start = std::chrono::steady_clock::now();
    co_await net::OnBlockingPool([] { malloc_trim(0); });
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    logging::Debugf("Gave freed heap memory back to the system in %d ms, the relays having fallen to %d", took.count(),
                    gauge.open);
  }
}

}  // namespace

void StartHeapTrimmer() {
  static std::once_flag started;
  // call_once makes later calls, from any thread, do nothing. The coroutine's loop has no exit, so
  // it runs as long as the io context does.
  std::call_once(started, [] { boost::asio::co_spawn(net::Io(), trimAfterBursts(), boost::asio::detached); });
}

}  // namespace heaptrim
