#pragma once

#include <string>

namespace rsyslog {

// Where diagnostic lines and audit events go, from the shared.* configuration keys.
struct SyslogSettings {
  std::string Protocol;
  std::string Address;
  std::string AuditEventProtocol;
  std::string AuditEventAddress;
  bool AuditEventsToSyslog = false;
  bool AuditEventsToStdout = false;
  bool EventsToStdout = false;
  bool EventsToSyslog = false;
  std::string Format;
};

}  // namespace rsyslog
