#include "program/watchdog.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "logging/logging.hpp"
#include "program/connection_flag.hpp"

namespace program {

void StartWatchdog(std::int64_t seconds) {
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    if (IsConnectionEstablished()) {
      logging::Debugf("Connection OK");
      return;
    }
    logging::Errorf("No connection to server established after %d seconds, exiting app.", seconds);
    // Other threads are still running: leave without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(1);
  }).detach();
}

}  // namespace program
