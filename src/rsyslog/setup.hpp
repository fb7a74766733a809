#pragma once

#include "syslogmodel/syslog_settings.hpp"

namespace rsyslog {

// Sets the echo switch and opens the configured syslog connections. Waits at most about
// 5 seconds; connections not up by then keep retrying in the background.
void Setup(const syslogmodel::SyslogSettings& settings);

}  // namespace rsyslog
