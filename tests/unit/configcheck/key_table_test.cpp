#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "configcheck/key_table.hpp"
#include "configcheck/nearest_name.hpp"
#include "program/service_names.hpp"

namespace {

// A key the agent reads but the checker does not know would be reported as a mistake.
TEST(KeyTableTest, KnowsEveryKeyTheAgentAsksForByName) {
  const std::regex getter(R"(config::(?:Get\w+|HasSetting)\(\s*"([^"]+)\")");
  std::set<std::string> read;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(MORVANE_SOURCE_DIR "/src")) {
    auto extension = entry.path().extension();
    if (extension != ".cpp" && extension != ".hpp") continue;
    std::ostringstream text;
    text << std::ifstream(entry.path()).rdbuf();
    const std::string code = text.str();
    for (std::sregex_iterator m(code.begin(), code.end(), getter), end; m != end; ++m) read.insert((*m)[1]);
  }
  for (const auto& service : program::LegacyServices()) {
    read.emplace(service.enableKey);
    read.emplace(service.endpointKey);
  }
  read.emplace(program::ExtenderService().enableKey);
  read.emplace(program::ExtenderService().endpointKey);

  ASSERT_FALSE(read.empty());
  for (const auto& key : read) EXPECT_NE(configcheck::FindKnownKey(key), nullptr) << key;
}

TEST(KeyTableTest, SuggestsOnlyNamesWithinAFewEdits) {
  const std::vector<std::string_view> names = {"retry_interval", "max_relays", "shared", "tls", "web_browsers"};
  struct Case {
    std::string_view typed;
    std::optional<std::string_view> suggested;
  };
  const Case cases[] = {
      {"retry_intervall", "retry_interval"},  // a letter too many
      {"RETRY_INTERVAL", "retry_interval"},   // case does not count
      {"retyr_interval", "retry_interval"},   // two letters swapped
      {"max_relay", "max_relays"},            // a letter missing
      {"sharde", "shared"},
      {"tsl", "tls"},
      {"web_browser_images", std::nullopt},  // too many edits for its length
      {"tlsx_", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(configcheck::NearestName(c.typed, names), c.suggested) << c.typed;
}

TEST(KeyTableTest, NumbersOutsideTheRangeAreReplacedOrClamped) {
  struct Case {
    std::string_view key;
    std::int64_t written;
    std::int64_t used;
    bool asWritten;
  };
  const Case cases[] = {
      {"retry_interval", 1, 1, true},
      {"retry_interval", 0, 300, true},  // 0 asks for the default
      {"retry_interval", -1, 300, false},
      {"udp_connection_timeout_sec", 0, 10, false},
      {"web_filetransfer.max_buffer_size", 4095, 4096, false},
      {"web_filetransfer.max_buffer_size", 1048577, 1048576, false},
      {"web_filetransfer.max_file_size_in_kb", -3, 0, false},
      {"max_instances", -3, -3, true},  // no rule: used as written
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + std::to_string(c.written));
    const auto* key = configcheck::FindKnownKey(c.key);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(configcheck::EffectiveNumber(*key, c.written), c.used);
    EXPECT_EQ(!key->range || configcheck::TakenAsWritten(*key->range, c.written), c.asWritten);
  }
}

}  // namespace
