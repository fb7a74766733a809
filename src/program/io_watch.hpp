#pragma once

namespace program {

// Starts, once, what watches the io threads: the loop lag probe behind the metrics and the
// warning, and the service manager's pings and state updates.
void WatchIoThreads();

}  // namespace program
