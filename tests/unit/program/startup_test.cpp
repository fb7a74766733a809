/*
 * Checks program::Run, which reads extender-config.toml and calls the given startServer until it
 * succeeds, waiting retry_interval seconds between attempts and passing the register mode from
 * -register or -run. Also checks the watchdog, which ends the process when no connection has been
 * marked established in time. Standard error is captured and compared line by line.
 */
#include "program/startup.hpp"


#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "program/connection_flag.hpp"
#include "program/watchdog.hpp"
#include "support/private_opt.hpp"

namespace {

// Standard-error lines without the date, time and source location.
std::vector<std::string> lines(const std::string& text) {
  // Keeps "[LEVEL] " through $1 and drops the date, the time and an optional "file:line " before
  // the message.
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\[\w+\] )([\w.+-]+:\d+ )?)");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, prefix, "$1"));
  return out;
}

bool contains(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::IsPrivateOpt()) << testsupport::kNotPrivateOpt;
    std::filesystem::create_directories("/opt/morvane/etc");
    logging::SetShouldWeLogToStdout(true);
  }

  // The settings go before the [shared] table so that their keys stay at the top level.
  void writeConfig(const std::string& settings) {
    std::ofstream("/opt/morvane/etc/extender-config.toml")
        << settings << "\n[shared]\nsend_regular_events_to_stdout = true\n";
  }

  // Runs the start-up with `args` and returns its exit status; `log` gets its standard error.
  int run(std::vector<std::string> args, const program::StartServerFn& startServer, std::vector<std::string>& log) {
    // argv points into the strings of args, which is taken by value so they live through the call,
    // and it ends with a null pointer as a C argv does.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int status = program::Run(static_cast<int>(args.size()), argv.data(), startServer);
    log = lines(testing::internal::GetCapturedStderr());
    return status;
  }
};

// startServer fails twice and succeeds on the third call, so Run returns 0 after two retries at
// least one second apart, and -register reaches all three calls as true.
TEST_F(StartupTest, RetriesEveryRetryIntervalUntilTheServerStarts) {
  writeConfig("retry_interval = 1");
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> calls;
  std::vector<bool> registerModes;
  auto startServer = [&](bool registerMode) -> errors::Error {
    calls.push_back(Clock::now());
    registerModes.push_back(registerMode);
    if (calls.size() < 3) return errors::New("refused " + std::to_string(calls.size()));
    return {};
  };

  std::vector<std::string> log;
  EXPECT_EQ(run({"/usr/sbin/morvane-extender", "-register"}, startServer, log), 0);

  EXPECT_EQ(registerModes, (std::vector<bool>{true, true, true}));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_GE(calls[1] - calls[0], std::chrono::seconds(1));
  EXPECT_GE(calls[2] - calls[1], std::chrono::seconds(1));

  std::vector<std::string> want = {
      "[INFO] Starting Morvane Zirovize..",
      "[ERROR] error while trying to start the extender: refused 1",
      "[INFO] retrying in 1 seconds",
      "[ERROR] error while trying to start the extender: refused 2",
      "[INFO] retrying in 1 seconds",
  };
  auto at = log.begin();
  for (const auto& line : want) {
    // Each search starts at the last match, so the lines must appear in this order, though other
    // lines may fall between them.
    at = std::find(at, log.end(), line);
    ASSERT_NE(at, log.end()) << "missing in order: " << line << "\n" << testing::PrintToString(log);
  }
  EXPECT_FALSE(contains(log, "[INFO] retry_interval is not set, using default: 300 seconds."));
}

// An absent key, zero, a negative number and a string each fall back to 300 seconds with a notice;
// -run gives register mode false.
TEST_F(StartupTest, RetryIntervalFallsBackToFiveMinutes) {
  for (std::string setting : {"", "retry_interval = 0", "retry_interval = -5", "retry_interval = \"soon\""}) {
    writeConfig(setting);
    bool registerMode = true;
    std::vector<std::string> log;
    EXPECT_EQ(run({"morvane-extender", "-run"}, [&](bool r) { registerMode = r; return errors::Error(); }, log), 0);
    EXPECT_FALSE(registerMode);
    EXPECT_TRUE(contains(log, "[INFO] retry_interval is not set, using default: 300 seconds."))
        << setting << "\n" << testing::PrintToString(log);
  }
}

TEST(Watchdog, EndsTheProcessWithoutAConnection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process: the watchdog, set to one second, must end it with code 1
  // and its error line long before the ten-second sleep reaches exit(0).
  EXPECT_EXIT(
      {
        logging::SetShouldWeLogToStdout(true);
        program::StartWatchdog(1);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::exit(0);
      },
      testing::ExitedWithCode(1), R"(\[ERROR\] No connection to server established after 1 seconds, exiting app\.)");
}

TEST(Watchdog, LetsAnEstablishedConnectionRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the connection marked first, the watchdog logs Connection OK and lets the block exit with
  // 0; the source location is not stripped here, so the pattern allows for it.
  EXPECT_EXIT(
      {
        logging::SetShouldWeLogToStdout(true);
        logging::SetLoggingLevel("DEBUG");
        program::SetConnectionEstablished();
        program::StartWatchdog(1);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::exit(0);
      },
      testing::ExitedWithCode(0), R"(\[DEBUG\] watchdog\.cpp:[0-9]+ Connection OK)");
}

}  // namespace
