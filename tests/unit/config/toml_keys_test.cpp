#include <gtest/gtest.h>

#include "config/config.hpp"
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

TEST(TomlKeysTest, EachReadStartsFromAFreshStore) {
  configtest::LoadConfig("retry_interval = 10\n");
  EXPECT_EQ(config::GetConfigFileName(), "/opt/morvane/etc/config-test.toml");
  configtest::LoadConfig("other = 1\n");
  EXPECT_FALSE(config::HasSetting("retry_interval"));
  EXPECT_EQ(config::GetInt("other"), 1);
}

}  // namespace
