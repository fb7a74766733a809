#pragma once

#include "config/store.hpp"
#include "rsyslog/syslog_settings.hpp"

namespace config {

// The syslog settings from the shared.* keys; the audit connections fall back to the event
// connection's network and address.
rsyslog::SyslogSettings SyslogSettingsFrom(const Store& store);

}  // namespace config
