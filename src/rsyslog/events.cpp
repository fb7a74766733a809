#include "rsyslog/events.hpp"

#include <mutex>
#include <shared_mutex>
#include <string>

namespace rsyslog {
namespace {

struct State {
  std::shared_mutex mutex;
  bool echo = true;
  std::shared_ptr<Writer> writers[3];
};

State& state() {
  // Never destroyed: set-up threads and logging threads may still use it while the process exits.
  static State& s = *new State;
  return s;
}

template <class Send>
void Forward(std::string_view service, std::string_view line, Send send) {
  auto writer = GetWriter(Sink::Event);
  if (!writer) return;
  std::string message;
  message.reserve(service.size() + 1 + line.size());
  message.append(service).append(" ").append(line);
  send(*writer, message);
}

}  // namespace

bool GetShouldWeLogToStdout() {
  std::shared_lock lock(state().mutex);
  return state().echo;
}

void SetShouldWeLogToStdout(bool on) {
  std::unique_lock lock(state().mutex);
  state().echo = on;
}

std::shared_ptr<Writer> GetWriter(Sink sink) {
  std::shared_lock lock(state().mutex);
  return state().writers[static_cast<int>(sink)];
}

void StoreWriter(Sink sink, std::shared_ptr<Writer> writer) {
  std::unique_lock lock(state().mutex);
  state().writers[static_cast<int>(sink)] = std::move(writer);
}

void DebugEvent(std::string_view service, std::string_view line) {
  Forward(service, line, [](Writer& w, std::string_view m) { w.Debug(m); });
}
void InfoEvent(std::string_view service, std::string_view line) {
  Forward(service, line, [](Writer& w, std::string_view m) { w.Info(m); });
}
void WarningEvent(std::string_view service, std::string_view line) {
  Forward(service, line, [](Writer& w, std::string_view m) { w.Warning(m); });
}
void ErrorEvent(std::string_view service, std::string_view line) {
  Forward(service, line, [](Writer& w, std::string_view m) { w.Err(m); });
}

}  // namespace rsyslog
