#pragma once

#include <memory>
#include <string_view>

#include "logging/sink.hpp"
#include "syslogconn/writer.hpp"

namespace rsyslog {

enum class Sink { Event, Audit, SensitiveAudit };

// The writers are set once each, by their set-up tasks, and never replaced.
std::shared_ptr<syslogconn::Writer> GetWriter(Sink sink);
void StoreWriter(Sink sink, std::shared_ptr<syslogconn::Writer> writer);

// The diagnostic log's way to the event connection: each line goes as "<service> <line>" at
// the line's severity. Send errors are ignored; while there is no connection the line is dropped.
class EventSink final : public logging::Sink {
 public:
  void Write(logging::Level level, std::string_view service, std::string_view line) override;
};

}  // namespace rsyslog
