/*
 * Checks the logging package: how level and trace settings are read from environment texts, the
 * "[LEVEL] message" form of each line on standard error, level filtering, the source location
 * added to debug lines, request-context prefixes, and the exit status of Fatalf.
 */
#include "logging/logging.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>


namespace {

// Runs `body` and returns what it wrote to standard error, without the date and time.
template <class F>
std::string Stderr(F body) {
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStderr();
  // The multiline flag anchors ^ at the start of each line, so every captured line loses its own
  // timestamp, not just the first.
  return std::regex_replace(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )", std::regex::multiline), "");
}

class LogTest : public testing::Test {
 protected:
  // Both settings are global, so each fixture test first restores echo on and level INFO, whatever
  // an earlier test left.
  void SetUp() override {
    logging::SetShouldWeLogToStdout(true);
    logging::SetLoggingLevel("INFO");
  }
};

}  // namespace

TEST(LogEnvironment, LevelAndTraceRules) {
  struct Case {
    const char* value;
    logging::Level level;
  } levels[] = {{"DEBUG", logging::Level::Debug},     {"INFO", logging::Level::Info},
                {"WARNING", logging::Level::Warning}, {"ERROR", logging::Level::Error},
                {"debug", logging::Level::Info},      {"", logging::Level::Info},
                {nullptr, logging::Level::Info},      {"TRACE", logging::Level::Info}};
  // Only the exact upper-case names are recognised; lower case, empty, unset or unknown values
  // fall back to INFO.
  for (const auto& c : levels) EXPECT_EQ(logging::LevelFromEnvironment(c.value), c.level) << (c.value ? c.value : "unset");

  struct TraceCase {
    const char* value;
    int trace;
  } traces[] = {{"0", 0}, {"3", 3}, {"10", 10}, {"11", 0}, {"-1", 0}, {"x", 0}, {nullptr, 0}, {"", 0}, {"010", 0}};
  for (const auto& c : traces) EXPECT_EQ(logging::TraceFromEnvironment(c.value), c.trace) << (c.value ? c.value : "unset");
}

TEST_F(LogTest, LinesCarryTheirTagAndTheMessage) {
  EXPECT_EQ(Stderr([] { logging::Infof("Starting Morvane Zirovize.."); }), "[INFO] Starting Morvane Zirovize..\n");
  EXPECT_EQ(Stderr([] { logging::Warningf("retrying in %d seconds", 300); }), "[WARNING] retrying in 300 seconds\n");
  EXPECT_EQ(Stderr([] { logging::Errorf("x: %v", errors::New("boom")); }), "[ERROR] x: boom\n");
  // A lone text is not a format: its percent signs stay as they are.
  EXPECT_EQ(Stderr([] { logging::Infof("100% done %d"); }), "[INFO] 100% done %d\n");
  // At level INFO a debug line writes nothing.
  EXPECT_EQ(Stderr([] { logging::Debugf("hidden %s", "x"); }), "");
}

TEST_F(LogTest, LevelsFilterAndDebugAddsTheLocation) {
  logging::SetLoggingLevel("ERROR");
  EXPECT_EQ(Stderr([] { logging::Warningf("w"); }), "");
  EXPECT_EQ(Stderr([] { logging::Errorf("e"); }), "[ERROR] e\n");

  logging::SetLoggingLevel("DEBUG");
  // The location reported is the line of the Debugf call, which sits on the next line.
  int line = __LINE__ + 1;
  std::string out = Stderr([] { logging::Debugf("d %d", 1); });
  EXPECT_EQ(out, "[DEBUG] logging_test.cpp:" + std::to_string(line) + " d 1\n");
}

TEST_F(LogTest, EchoSwitchOffSilencesStandardError) {
  logging::SetShouldWeLogToStdout(false);
  EXPECT_EQ(Stderr([] { logging::Errorf("not shown"); }), "");
}

TEST_F(LogTest, RequestContextPrefixesDebugAndErrorLines) {
  auto data = std::make_shared<logging::ContextData>();
  data->SetDebug("req-1");
  logging::Context ctx(data);
  EXPECT_EQ(Stderr([&] { logging::Errorf(ctx, "failed %s", "x"); }), "[ERROR] [req-1] failed x\n");
  // The context's id prefixes the error line but not the info line.
  EXPECT_EQ(Stderr([&] { logging::Infof(ctx, "plain"); }), "[INFO] plain\n");
}

TEST(LogFatal, ExitsWithStatusOne) {
  logging::SetShouldWeLogToStdout(true);
  // The third argument is a regex matched against the child's standard error, which is why the
  // brackets are escaped.
  EXPECT_EXIT(logging::Fatalf("File `%s` is missing.\n%s", "/x.toml", "hint"), testing::ExitedWithCode(1),
              "\\[FATAL\\] File `/x.toml` is missing.\nhint");
}
