#pragma once

#include <cstdint>

namespace program {

// Checks once, after `seconds`, that a server connection has come up, and ends the process
// with status 1 when none has. Runs on a thread of its own.
void StartWatchdog(std::int64_t seconds);

}  // namespace program
