#include "rsyslog/events.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

namespace rsyslog {
namespace {

struct State {
  std::shared_mutex mutex;
  std::shared_ptr<syslogconn::Writer> writers[3];
};

State& state() {
  // Never destroyed: set-up threads and logging threads may still use it while the process exits.
  static State& s = *new State;
  return s;
}

}  // namespace

std::shared_ptr<syslogconn::Writer> GetWriter(Sink sink) {
  std::shared_lock lock(state().mutex);
  return state().writers[static_cast<int>(sink)];
}

void StoreWriter(Sink sink, std::shared_ptr<syslogconn::Writer> writer) {
  std::unique_lock lock(state().mutex);
  state().writers[static_cast<int>(sink)] = std::move(writer);
}

void EventSink::Write(logging::Level level, std::string_view service, std::string_view line) {
  auto writer = GetWriter(rsyslog::Sink::Event);  // plain Sink here names the base class
  if (!writer) return;
  std::string message;
  message.reserve(service.size() + 1 + line.size());
  message.append(service).append(" ").append(line);
  switch (level) {
    case logging::Level::Debug: writer->Debug(message); break;
    case logging::Level::Info: writer->Info(message); break;
    case logging::Level::Warning: writer->Warning(message); break;
    case logging::Level::Error: writer->Err(message); break;
  }
}

}  // namespace rsyslog
