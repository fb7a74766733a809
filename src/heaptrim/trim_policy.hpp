#pragma once

#include <cstddef>

namespace heaptrim {

// When trimming the heap pays: once the relays open at once have fallen well below their high
// point and have stayed down for a whole tick. A burst that has closed is trimmed once, a
// little after it closed; nothing is trimmed while relays come and go in numbers.
class TrimPolicy {
 public:
  // A fall of fewer relays frees too little to be worth a trim.
  static constexpr std::size_t kMinFall = 256;
  // Down means at most this fraction of the high point.
  static constexpr std::size_t kDownDivisor = 4;

  // Once a tick, with the relays open now and the most open at once during the tick; true when
  // the heap should be trimmed now.
  bool Tick(std::size_t open, std::size_t peakDuringTick);

 private:
  std::size_t high_ = 0;  // the most relays open at once since the last trim
};

}  // namespace heaptrim
