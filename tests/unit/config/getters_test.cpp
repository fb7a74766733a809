/*
 * Loads one TOML document for the whole suite, then checks how each getter converts every kind of
 * value, when defaults apply, and which keys count as present. Keys are looked up in any case, and
 * dots reach into tables.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "unit/config/config_file.hpp"

namespace {

using Strings = std::vector<std::string>;

const char* const kDocument = R"(
text = "hello"
empty = ""
retry_interval = "120"
float_text = "2.9"
negative_text = "-7"
max_instances = "sixteen"
int = 42
zero = 0
float = 3.75
negative_float = -3.75
yes = true
no = false
t = "t"
title_true = "True"
word_yes = "yes"
text_zero = "0"
morvane_instance_endpoints = "  wss://a.example/x   wss://b.example/y "
verify_disk_mounts = ["/:5GB", 1, 2.5, true]
empty_list = []
API_CA_CRT = "pem"

[tls]
insecure = "1"

[web_filetransfer]
max_buffer_size = 8192
)";

class GettersTest : public ::testing::Test {
 protected:
  // Loaded once, so every test in the suite reads the same store.
  static void SetUpTestSuite() { configtest::LoadConfig(kDocument); }
};

struct Conversion {
  const char* key;
  std::string text;
  bool flag;
  std::int64_t number;
  Strings slice;
};

TEST_F(GettersTest, ConvertEachValueAsTheGetterTypeAsks) {
  // Text gives an integer by truncation, and 0 when it is not a number. A flag is true for boolean
  // true, non-zero numbers and the texts t, True and 1, but not for yes or 0. A slice splits text
  // at whitespace and turns array items into text; it is empty for other scalars, tables and
  // absent keys.
  const Conversion cases[] = {
      {"text", "hello", false, 0, {"hello"}},
      {"empty", "", false, 0, {}},
      {"retry_interval", "120", false, 120, {"120"}},
      {"float_text", "2.9", false, 2, {"2.9"}},
      {"negative_text", "-7", false, -7, {"-7"}},
      {"max_instances", "sixteen", false, 0, {"sixteen"}},
      {"int", "42", true, 42, {}},
      {"zero", "0", false, 0, {}},
      {"float", "3.75", true, 3, {}},
      {"negative_float", "-3.75", true, -3, {}},
      {"yes", "true", true, 1, {}},
      {"no", "false", false, 0, {}},
      {"t", "t", true, 0, {"t"}},
      {"title_true", "True", true, 0, {"True"}},
      {"word_yes", "yes", false, 0, {"yes"}},
      {"text_zero", "0", false, 0, {"0"}},
      {"morvane_instance_endpoints", "  wss://a.example/x   wss://b.example/y ", false, 0,
       {"wss://a.example/x", "wss://b.example/y"}},
      {"verify_disk_mounts", "", false, 0, {"/:5GB", "1", "2.5", "true"}},
      {"empty_list", "", false, 0, {}},
      {"tls", "", false, 0, {}},
      {"absent", "", false, 0, {}},
      {"api_ca_crt", "pem", false, 0, {"pem"}},
      {"TLS.Insecure", "1", true, 1, {"1"}},
      {"web_filetransfer.max_buffer_size", "8192", true, 8192, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(config::GetString(c.key), c.text);
    EXPECT_EQ(config::GetBool(c.key), c.flag);
    EXPECT_EQ(config::GetInt(c.key), c.number);
    EXPECT_EQ(config::GetStringSlice(c.key), c.slice);
  }
}

TEST_F(GettersTest, DefaultsOnlyForAbsentKeys) {
  EXPECT_EQ(config::GetStringWithDefault("absent", "fallback"), "fallback");
  EXPECT_TRUE(config::GetBoolWithDefault("absent", true));
  EXPECT_EQ(config::GetIntWithDefault("absent", 16), 16);

  // A present key wins even when it is empty or cannot be converted: the empty text, false, yes
  // and sixteen all give their converted value, not the default.
  EXPECT_EQ(config::GetStringWithDefault("empty", "fallback"), "");
  EXPECT_FALSE(config::GetBoolWithDefault("no", true));
  EXPECT_FALSE(config::GetBoolWithDefault("word_yes", true));
  EXPECT_EQ(config::GetIntWithDefault("zero", 5), 0);
  EXPECT_EQ(config::GetIntWithDefault("max_instances", 16), 0);
  // The key in capitals still finds retry_interval, whose text 120 converts.
  EXPECT_EQ(config::GetIntWithDefault("RETRY_INTERVAL", 300), 120);
}

TEST_F(GettersTest, PresenceIncludesTablesAndIgnoresCase) {
  EXPECT_TRUE(config::HasSetting("tls"));
  EXPECT_TRUE(config::HasSetting("web_filetransfer"));
  EXPECT_TRUE(config::HasSetting("empty"));
  EXPECT_TRUE(config::HasSetting("api_ca_crt"));
  EXPECT_TRUE(config::HasSetting("Web_FileTransfer.Max_Buffer_Size"));
  EXPECT_FALSE(config::HasSetting("absent"));
  EXPECT_FALSE(config::HasSetting("web_filetransfer.absent"));
  // Tables and empty values count as present, but a missing key inside a present table does not,
  // nor does the empty key.
  EXPECT_FALSE(config::HasSetting(""));
}

}  // namespace
