/*
 * Declares an abstract syslog writer: Write and the eight severity methods each send one text, and
 * Close ends it; every call reports failure through its returned error.
 */
#pragma once

#include <string_view>

#include "errors/error.hpp"

namespace rsyslog {

// A syslog connection: each call sends one text at that severity.
class Writer {
 public:
  // Virtual, so writers can be destroyed through this base.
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

}  // namespace rsyslog
