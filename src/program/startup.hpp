#pragma once

#include <functional>

#include "errors/error.hpp"

namespace program {

// Starts the server connections; `registerMode` is the value of -register. Returns only on a
// failure to start, or when the work is done.
using StartServerFn = std::function<errors::Error(bool registerMode)>;

// The whole start-up: options, version and usage, the configuration file, the watchdog and the
// retry loop around `startServer`. Returns the exit status; fatal errors end the process here.
int Run(int argc, char** argv, const StartServerFn& startServer);

}  // namespace program
