#pragma once

#include <chrono>

#include "rsyslog/syslog_settings.hpp"

namespace rsyslog {

// How long Setup waits and how its set-up tasks pause between attempts.
struct SetupTiming {
  std::chrono::milliseconds wait{std::chrono::seconds(5)};
  std::chrono::milliseconds firstPause{std::chrono::seconds(2)};
  std::chrono::milliseconds maxPause{std::chrono::seconds(32)};
};

// The pause after `pause`: twice as long, at most maxPause. From 2 seconds: 4, 8, 16, 32, 32 ...
std::chrono::milliseconds NextPause(std::chrono::milliseconds pause, const SetupTiming& timing);

// Sets the log's echo switch and opens the configured syslog connections that are still missing.
// Waits at most timing.wait; connections not up by then keep retrying in the background.
void Setup(const SyslogSettings& settings, const SetupTiming& timing = {});

}  // namespace rsyslog
