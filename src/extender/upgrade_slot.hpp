#pragma once

#include <optional>

// One upgrade per process. Two at once (two services, two HA instances) would unlink each
// other's package, roll back each other's files, and exit while the other still unpacks.
namespace extender {

class UpgradeSlot {
 public:
  // The slot, held until the result goes; none while another upgrade holds it.
  static std::optional<UpgradeSlot> Take();
  ~UpgradeSlot();
  UpgradeSlot(UpgradeSlot&& other) noexcept;
  UpgradeSlot& operator=(UpgradeSlot&&) = delete;
  UpgradeSlot(const UpgradeSlot&) = delete;
  UpgradeSlot& operator=(const UpgradeSlot&) = delete;

 private:
  UpgradeSlot() = default;
  bool held_ = true;
};

}  // namespace extender
