#pragma once

namespace heaptrim {

// Keeps large message buffers (a 1 MiB upgrade part, a relay's burst) in the heap instead of
// giving them back to the system after every use: glibc's defaults madvise freed tops away and
// fault them in again on the next message, which halves the transfer rate. A burst's memory is
// still given back by the heap trimmer, which trims explicitly. Call once, before the io threads.
void SetAllocatorThresholds();

}  // namespace heaptrim
