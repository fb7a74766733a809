#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "logging/logging.hpp"

namespace logging {

// Where a finished line goes besides standard error, such as the syslog event connection.
// Write runs on the thread that logs, for every line that passed its level test; it must not
// log itself.
class Sink {
 public:
  virtual ~Sink() = default;
  // `line` is the whole formatted line with its tag and line break; Debug stands for trace lines
  // too and Error for fatal ones.
  virtual void Write(Level level, std::string_view service, std::string_view line) = 0;
  // Waits up to `limit` for lines still on their way; false when some are left.
  virtual bool Drain(std::chrono::milliseconds /*limit*/) { return true; }
};

// Installs the sink; nullptr leaves standard error the only output.
void SetSink(std::shared_ptr<Sink> sink);

// Ends the process with `status` once the sink has sent its lines (for at most two seconds), so
// that the last lines before an exit are not lost; runs no destructors, as other threads may
// still be running.
[[noreturn]] void ExitProcess(int status);

}  // namespace logging
