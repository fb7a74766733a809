#pragma once

#include <memory>
#include <string_view>

#include "rsyslog/writer.hpp"

namespace rsyslog {

// The echo switch of the diagnostic log: on until Setup sets it from the configuration.
bool GetShouldWeLogToStdout();
void SetShouldWeLogToStdout(bool on);

// Forward one diagnostic line as "<service> <line>" to the event connection, if there is one.
// Send errors are ignored; without a connection the line is dropped.
void DebugEvent(std::string_view service, std::string_view line);
void InfoEvent(std::string_view service, std::string_view line);
void WarningEvent(std::string_view service, std::string_view line);
void ErrorEvent(std::string_view service, std::string_view line);

enum class Sink { Event, Audit, SensitiveAudit };

// The writers are set once each, by their set-up tasks, and never replaced.
std::shared_ptr<Writer> GetWriter(Sink sink);
void StoreWriter(Sink sink, std::shared_ptr<Writer> writer);

}  // namespace rsyslog
