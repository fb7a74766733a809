#pragma once

namespace heaptrim {

// Checks the relay gauge every few seconds on the io threads and, when TrimPolicy says so,
// gives the heap's free pages back to the system on the blocking pool: the allocator keeps
// what a burst of relays freed otherwise. Starts once; later calls do nothing.
void StartHeapTrimmer();

}  // namespace heaptrim
