#include <gtest/gtest.h>

#include "config/config.hpp"
#include "config/toml_reader.hpp"
#include "unit/config/config_file.hpp"

namespace {

TEST(TomlKeysTest, TableEntryAndDottedKeyAreTheSameKey) {
  for (const char* document : {"[web_filetransfer]\nmax_file_size_in_kb = 5\n",
                               "web_filetransfer.max_file_size_in_kb = 5\n",
                               "[Web_FileTransfer]\nMax_File_Size_In_KB = 5\n"}) {
    SCOPED_TRACE(document);
    configtest::LoadConfig(document);
    EXPECT_EQ(config::GetInt("web_filetransfer.max_file_size_in_kb"), 5);
    EXPECT_TRUE(config::HasSetting("web_filetransfer"));
    EXPECT_FALSE(config::HasSetting("max_file_size_in_kb"));
  }
}

TEST(TomlKeysTest, NestedTablesAndArraysOfTables) {
  configtest::LoadConfig(R"(
[a.b]
c = "deep"
[[servers]]
name = "one"
[[servers]]
name = "two"
)");
  EXPECT_EQ(config::GetString("a.b.c"), "deep");
  EXPECT_TRUE(config::HasSetting("a"));
  EXPECT_TRUE(config::HasSetting("a.b"));
  EXPECT_EQ(config::GetStringSlice("servers").size(), 2u);
  EXPECT_FALSE(config::HasSetting("servers.name"));
}

TEST(TomlKeysTest, DatesReadAsTheirText) {
  configtest::LoadConfig("day = 2024-02-29\nlist = [1979-05-27]\n");
  EXPECT_EQ(config::GetString("day"), "2024-02-29");
  EXPECT_EQ(config::GetInt("day"), 0);
  EXPECT_EQ(config::GetStringSlice("list"), std::vector<std::string>{"1979-05-27"});
}

// Nested arrays and inline tables come back as TOML text. A float below 1 inside a nested array
// used to run into undefined behaviour in the library's formatter (caught under UBSan).
TEST(TomlKeysTest, NestedValuesReadAsTomlText) {
  configtest::LoadConfig(R"(list = [[2.2, -0.1], 2.2, { k = "a\"b\n", "x y" = [true, 1979-05-27] }, [], {}]
)");
  EXPECT_EQ(config::GetStringSlice("list"),
            (std::vector<std::string>{"[2.2, -0.1]", "2.2", R"({ k = "a\"b\n", "x y" = [true, 1979-05-27] })", "[]",
                                      "{}"}));
}

TEST(TomlKeysTest, EachReadStartsFromAFreshStore) {
  configtest::LoadConfig("retry_interval = 10\n");
  EXPECT_EQ(config::GetConfigFileName(), "/opt/morvane/etc/config-test.toml");
  configtest::LoadConfig("other = 1\n");
  EXPECT_FALSE(config::HasSetting("retry_interval"));
  EXPECT_EQ(config::GetInt("other"), 1);
}

// Characters that some toml++ releases treat as unreachable in their white-space test: outside a
// string they are a parse error naming the character, inside one they are text. Run under
// UBSan, a regression stops the test.
TEST(TomlKeysTest, NonAsciiCharactersOutsideStringsAreErrors) {
  struct Case {
    const char* description;
    std::string document;
    bool parses;
  };
  const Case cases[] = {
      {"a bare letter from U+02xx", "\xCA\x90", false},
      {"a byte order mark before an open string", "\xEF\xBB\xBF\"", false},
      {"an ideographic space in a key", "a\xE3\x80\x80= 1\n", false},
      {"a no-break space before a value", "a =\xC2\xA0" "1\n", false},
      {"after a line-ending backslash", "a = \"\"\"x\\ \xCA\x90\"\"\"\n", false},
      {"inside strings", "a = \"\xCA\x90\xE3\x80\x80\"\nb = '\xC2\xA0'\n# \xCA\x90\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    config::Store store;
    auto err = config::MergeToml(store, c.document, "t.toml");
    EXPECT_EQ(!err, c.parses) << (err ? err.Message() : "");
  }
  config::Store store;
  ASSERT_FALSE(config::MergeToml(store, cases[5].document, "t.toml"));
  EXPECT_EQ(config::Find(store, "a")->text, "\xCA\x90\xE3\x80\x80");
}

}  // namespace
