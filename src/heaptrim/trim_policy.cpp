/*
 * Raises the remembered high point each tick and, after a trim, resets it to the relays open at
 * that moment.
 */
#include "heaptrim/trim_policy.hpp"

#include <algorithm>

namespace heaptrim {

bool TrimPolicy::Tick(std::size_t open, std::size_t peakDuringTick) {
  high_ = std::max(high_, peakDuringTick);
  bool fellEnough = high_ >= open + kMinFall;
  bool stayedDown = peakDuringTick <= high_ / kDownDivisor;
  if (!fellEnough || !stayedDown) return false;
  high_ = open;
  return true;
}

}  // namespace heaptrim
