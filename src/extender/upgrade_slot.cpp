/*
 * A process-wide atomic flag lets Take hand out one slot at a time; only a slot still holding it,
 * never a moved-from one, clears it on destruction.
 */
#include "extender/upgrade_slot.hpp"

#include <atomic>
#include <utility>

namespace extender {
namespace {
std::atomic<bool> taken = false;
}  // namespace

std::optional<UpgradeSlot> UpgradeSlot::Take() {
  if (taken.exchange(true)) return std::nullopt;
  return UpgradeSlot();
}

UpgradeSlot::~UpgradeSlot() {
  if (held_) taken = false;
}

UpgradeSlot::UpgradeSlot(UpgradeSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}

}  // namespace extender
