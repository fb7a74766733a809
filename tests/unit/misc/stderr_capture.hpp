#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "logging/logging.hpp"

// Runs `body` and returns what it logged to standard error, without dates and times.
template <class F>
std::string LoggedBy(F body) {
  logging::SetShouldWeLogToStdout(true);
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStderr();
  return std::regex_replace(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline), "");
}
