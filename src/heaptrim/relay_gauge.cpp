#include "heaptrim/relay_gauge.hpp"

#include <algorithm>
#include <atomic>

namespace heaptrim {
namespace {

std::atomic<std::size_t> openRelays = 0;
std::atomic<std::size_t> peakRelays = 0;

}  // namespace

void RelayOpened() {
  std::size_t open = openRelays.fetch_add(1) + 1;
  std::size_t peak = peakRelays.load();
  while (peak < open && !peakRelays.compare_exchange_weak(peak, open)) {
  }
}

void RelayClosed() { openRelays.fetch_sub(1); }

RelayGauge ReadRelayGauge() {
  std::size_t open = openRelays.load();
  // A relay opened between the two loads raises the next reading's peak instead.
  return {open, std::max(open, peakRelays.exchange(open))};
}

}  // namespace heaptrim
