#pragma once


#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "support/private_opt.hpp"

namespace assemblytest {

// Every test starts from an empty private /opt/morvane with the directories an installation
// makes, and a configuration of its own; the log is captured at DEBUG level.
class Assembly : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override {
    Log();
    logging::SetLoggingLevel("INFO");
  }

  // Makes `text` the whole configuration and starts capturing the log.
  void Configure(const std::string& text) {
    std::ofstream("/opt/morvane/etc/assembly-test.toml", std::ios::trunc) << text;
    config::ReadSettings({"assembly-test"});
    logging::SetShouldWeLogToStdout(true);
    logging::SetLoggingLevel("DEBUG");
    if (!capturing_) testing::internal::CaptureStderr();
    capturing_ = true;
  }

  // The log so far without dates and source locations; the capture ends with the first call.
  const std::string& Log() {
    if (!log_ && capturing_) {
      static const std::regex prefix(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\[\w+\] )([\w.+-]+:\d+ )?)");
      log_ = std::regex_replace(testing::internal::GetCapturedStderr(), prefix, "$1$2");
    }
    if (!log_) log_ = "";
    return *log_;
  }
  bool Logged(const std::string& line) { return ("\n" + Log()).find("\n" + line + "\n") != std::string::npos; }

 private:
  bool capturing_ = false;
  std::optional<std::string> log_;
};

}  // namespace assemblytest
