#pragma once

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
};

// Installs the sink; nullptr leaves standard error the only output.
void SetSink(std::shared_ptr<Sink> sink);

}  // namespace logging
