/*
 * Builds the syslog settings from the shared.* keys with the same conversions the getters use,
 * reading the store it is given without taking the lock itself.
 */
#include "config/syslog_keys.hpp"

#include "config/conversions.hpp"
#include "logging/logging.hpp"

namespace config {
namespace {

std::string Text(const Store& store, std::string_view key) {
  const Value* v = Find(store, key);
  return v ? ToString(*v) : "";
}

bool Flag(const Store& store, std::string_view key) {
  const Value* v = Find(store, key);
  // An absent flag counts as false.
  return v && ToBool(*v);
}

}  // namespace

rsyslog::SyslogSettings SyslogSettingsFrom(const Store& store) {
  rsyslog::SyslogSettings s;
  s.Protocol = Text(store, "shared.syslog_protocol");
  s.Address = Text(store, "shared.syslog_address");
  s.AuditEventProtocol = Text(store, "shared.audit_event_syslog_protocol");
  s.AuditEventAddress = Text(store, "shared.audit_event_syslog_address");
  s.AuditEventsToSyslog = Flag(store, "shared.send_audit_events_to_syslog");
  s.AuditEventsToStdout = Flag(store, "shared.send_audit_events_to_stdout");
  s.EventsToStdout = Flag(store, "shared.send_regular_events_to_stdout");
  s.EventsToSyslog = Flag(store, "shared.send_regular_events_to_syslog");
  s.Format = Text(store, "shared.audit_event_format");
  // Empty text counts as unset, so an audit protocol left out or written as "" takes
  // syslog_protocol's value, such as "udp".
  if (s.AuditEventProtocol.empty()) {
    logging::Debugf("shared.audit_event_syslog_protocol not set, using syslog_protocol for audit events");
    s.AuditEventProtocol = s.Protocol;
  }
  if (s.AuditEventAddress.empty()) {
    logging::Debugf("shared.audit_event_syslog_address not set, using syslog_address for audit events");
    s.AuditEventAddress = s.Address;
  }
  return s;
}

}  // namespace config
