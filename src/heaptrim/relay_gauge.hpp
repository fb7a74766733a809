#pragma once

#include <cstddef>

// The relays open in the whole process, whichever client holds them.
namespace heaptrim {

void RelayOpened();
void RelayClosed();

struct RelayGauge {
  std::size_t open = 0;
  // The most open at once since the previous reading.
  std::size_t peak = 0;
};

RelayGauge ReadRelayGauge();

}  // namespace heaptrim
