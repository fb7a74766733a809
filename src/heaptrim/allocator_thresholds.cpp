#include "heaptrim/allocator_thresholds.hpp"

#include <malloc.h>

namespace heaptrim {

void SetAllocatorThresholds() {
  // Above the largest buffer the agent allocates per message (a part of 1 MiB plus its record).
  constexpr int kMmapThreshold = 8 << 20;
  // Free memory at a heap's top is kept up to this much; less would be returned and faulted back.
  constexpr int kTrimThreshold = 64 << 20;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace heaptrim
