#include "misc/hoststats/thresholds.hpp"

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "unit/misc/stderr_capture.hpp"

namespace {

TEST(ParseThreshold, ReadsGigabytesTerabytesAndBareNumbers) {
  struct Case {
    const char* text;
    std::int64_t want;
    const char* log;
  } cases[] = {
      {"10GB", 10, ""},
      {" 10 GB", 10, ""},
      {"2TB", 2048, ""},
      {"7", 7, ""},
      {" 7\t", 7, ""},
      {"-3GB", -3, ""},
      {"+4GB", 4, ""},
      {"0GB", 0, ""},
      {"1GB2GB", 1, ""},  // the number ends at the first GB
      {"10gb", 5, "[ERROR] Invalid syntax \"10gb\". Did you mean GB?\n"},
      {"1tb", 5, "[ERROR] Invalid syntax \"1tb\". Did you mean TB?\n"},
      {"GB", 5, "[ERROR] Failed to parse threshold: parsing \"\": invalid syntax\n"},
      {"1.5TB", 5, "[ERROR] Failed to parse threshold: parsing \"1.5\": invalid syntax\n"},
      {"10MB", 5, "[ERROR] Failed to parse threshold: parsing \"10MB\": invalid syntax\n"},
      {"10G", 5, "[ERROR] Failed to parse threshold: parsing \"10G\": invalid syntax\n"},
      {"x", 5, "[ERROR] Failed to parse threshold: parsing \"x\": invalid syntax\n"},
      {"", 5, "[ERROR] Failed to parse threshold: parsing \"\": invalid syntax\n"},
      {"99999999999999999999GB", 5,
       "[ERROR] Failed to parse threshold: parsing \"99999999999999999999\": value out of range\n"},
      // Multiplied out it would not fit, so it is refused rather than wrapped.
      {"9007199254740993TB", 5,
       "[ERROR] Failed to parse threshold: parsing \"9007199254740993TB\": value out of range\n"},
  };
  for (const auto& c : cases) {
    std::int64_t got = 0;
    std::string log = LoggedBy([&] { got = misc::ParseThreshold(c.text); });
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(log, c.log) << c.text;
  }
}

// Run with ZET_TRACE=3 by its own test entry.
TEST(ThresholdTrace, EveryParsedNumberIsTraced) {
  if (logging::TraceFromEnvironment(std::getenv("ZET_TRACE")) < 3) GTEST_SKIP() << "needs ZET_TRACE=3";
  std::string log = LoggedBy([] { misc::ParseThreshold("2TB"); });
  EXPECT_NE(log.find("[3] "), std::string::npos) << log;
  EXPECT_NE(log.find(" Parsed threshold 2048 GB\n"), std::string::npos) << log;
  log = LoggedBy([] { misc::ParseThreshold("oops"); });
  EXPECT_NE(log.find(" Parsed threshold 5 GB\n"), std::string::npos) << log;
  log = LoggedBy([] { misc::ParseThreshold("2tb"); });
  EXPECT_EQ(log.find("Parsed threshold"), std::string::npos) << log;
}

TEST(FormatBytesAsString, MegabytesUpToOneGibibyte) {
  struct Case {
    std::uint64_t bytes;
    const char* want;
  } cases[] = {
      {0, "0.0 MB"},
      {1048576, "1.0 MB"},
      {1073741824, "1024.0 MB"},
      {1073741825, "1.0 GB"},
      {5ull << 30, "5.0 GB"},
      {1649267441664ull, "1536.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(misc::FormatBytesAsString(c.bytes), c.want) << c.bytes;
}

}  // namespace
