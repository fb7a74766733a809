/*
 * Starts a detached thread that sleeps for the given time, checks the connection flag once and
 * ends the process with status 1 when no connection is up; once connected, it simply ends.
 */
#include "program/watchdog.hpp"

#include <chrono>
#include <thread>

#include "logging/logging.hpp"
#include "logging/sink.hpp"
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
    logging::ExitProcess(1);
  }).detach();
}

}  // namespace program
