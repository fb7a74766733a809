#include "heaptrim/heap_trimmer.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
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
  TrimPolicy policy;
  while (true) {
    timer.expires_after(kTrimTick);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto gauge = ReadRelayGauge();
    if (!policy.Tick(gauge.open, gauge.peak)) continue;
    // It can take milliseconds on a large heap: never on an io thread.
    co_await net::OnBlockingPool([] { malloc_trim(0); });
    logging::Debugf("Gave freed heap memory back to the system after the relays fell to %d", gauge.open);
  }
}

}  // namespace

void StartHeapTrimmer() {
  static std::once_flag started;
  std::call_once(started, [] { boost::asio::co_spawn(net::Io(), trimAfterBursts(), boost::asio::detached); });
}

}  // namespace heaptrim
