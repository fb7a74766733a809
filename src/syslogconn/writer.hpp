#pragma once

#include <string_view>

#include "errors/error.hpp"

namespace syslogconn {

// A syslog connection: each call sends one text at that severity.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::string_view text) = 0;
  virtual errors::Error Emerg(std::string_view text) = 0;
  virtual errors::Error Alert(std::string_view text) = 0;
  virtual errors::Error Crit(std::string_view text) = 0;
  virtual errors::Error Err(std::string_view text) = 0;
  virtual errors::Error Warning(std::string_view text) = 0;
  virtual errors::Error Notice(std::string_view text) = 0;
  virtual errors::Error Info(std::string_view text) = 0;
  virtual errors::Error Debug(std::string_view text) = 0;
  virtual errors::Error Close() = 0;
};

// The low three bits of a priority; the facility is in the bits above them.
enum class Severity { Emerg = 0, Alert, Crit, Err, Warning, Notice, Info, Debug };

// The facility of `priority` combined with `severity`.
constexpr int WithSeverity(int priority, Severity severity) {
  return (priority & ~7) | static_cast<int>(severity);
}

// A writer of a fixed facility and default severity: every call becomes one Send with the
// priority number of its line; Write uses the writer's own priority.
class PriorityWriter : public Writer {
 public:
  explicit PriorityWriter(int priority) : priority_(priority) {}
  errors::Error Write(std::string_view text) final { return Send(priority_, text); }
  errors::Error Emerg(std::string_view text) final { return At(Severity::Emerg, text); }
  errors::Error Alert(std::string_view text) final { return At(Severity::Alert, text); }
  errors::Error Crit(std::string_view text) final { return At(Severity::Crit, text); }
  errors::Error Err(std::string_view text) final { return At(Severity::Err, text); }
  errors::Error Warning(std::string_view text) final { return At(Severity::Warning, text); }
  errors::Error Notice(std::string_view text) final { return At(Severity::Notice, text); }
  errors::Error Info(std::string_view text) final { return At(Severity::Info, text); }
  errors::Error Debug(std::string_view text) final { return At(Severity::Debug, text); }

 protected:
  virtual errors::Error Send(int priority, std::string_view text) = 0;

 private:
  errors::Error At(Severity severity, std::string_view text) { return Send(WithSeverity(priority_, severity), text); }

  const int priority_;
};

}  // namespace syslogconn
