#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config.hpp"
#include "textfmt/textfmt.hpp"
#include "unit/config/config_file.hpp"

namespace {

using configtest::ExitReporting;
using configtest::Literal;
using configtest::WriteConfig;

// The standard logger's date and time in front of a line.
const std::string kStamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Every case runs in a freshly started child: the list of names only grows within a process.
class ReadSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void ReadNoName() {
  config::ReadSettings({"", ""});
  ExitReporting("has=" + std::to_string(config::HasSetting("retry_interval")) + " file=[" +
                config::GetConfigFileName() + "]");
}

TEST_F(ReadSettingsTest, NoNameRunsWithEmptySettings) {
  EXPECT_EXIT(ReadNoName(), ::testing::ExitedWithCode(0),
      Literal("[WARNING] No config file given, running with empty settings!\n") + ".*" +
          Literal("has=0 file=[]"));
}

[[noreturn]] void ReadTwoNames() {
  config::ReadSettings({"merge-a", "merge-b"});
  ExitReporting(textfmt::Sprintf("retry=%d buffer=%d only_a=%s file=%s", config::GetInt("retry_interval"),
                                 config::GetInt("web_filetransfer.max_buffer_size"),
                                 config::GetString("only_a"), config::GetConfigFileName()));
}

TEST_F(ReadSettingsTest, LaterNamesMergeOverEarlierOnes) {
  WriteConfig("merge-a", "retry_interval = 1\nonly_a = \"a\"\n[web_filetransfer]\nmax_buffer_size = 1\n");
  WriteConfig("merge-b", "RETRY_INTERVAL = 2\nweb_filetransfer.max_buffer_size = 4096\n");
  EXPECT_EXIT(ReadTwoNames(), ::testing::ExitedWithCode(0),
      Literal("retry=2 buffer=4096 only_a=a file=/opt/morvane/etc/merge-b.toml"));
}

[[noreturn]] void ReadGrowingNames() {
  config::ReadSettings({"grow-a"});
  config::ReadSettings({"grow-b", "", "grow-a"});
  std::string first = config::GetString("shared_key") + std::to_string(config::GetInt("from_a"));
  WriteConfig("grow-a", "shared_key = \"a\"\n");
  config::ReadSettings({});
  ExitReporting("first=" + first + " again=" + config::GetString("shared_key") +
                std::to_string(config::HasSetting("from_a")));
}

TEST_F(ReadSettingsTest, NamesAccumulateAndEveryCallRereadsThemAll) {
  WriteConfig("grow-a", "from_a = 1\nshared_key = \"a\"\n");
  WriteConfig("grow-b", "shared_key = \"b\"\n");
  EXPECT_EXIT(ReadGrowingNames(), ::testing::ExitedWithCode(0), Literal("first=b1 again=b0"));
}

[[noreturn]] void ReadAndCheckB() {
  config::ReadSettings({"trace"});
  config::HasSetting("B");
  ExitReporting("done");
}

TEST_F(ReadSettingsTest, TracesKeysAndFallsBackForAuditSyslog) {
  WriteConfig("trace", "b = 2\nA = 1\n[shared]\nsyslog_protocol = \"udp\"\nsend_regular_events_to_stdout = true\n");
  setenv("ZET_TRACE", "10", 1);
  setenv("ZET_LOG_LEVEL", "DEBUG", 1);
  EXPECT_EXIT(ReadAndCheckB(), ::testing::ExitedWithCode(0),
      Literal("***** Filename is trace\n") + ".*" +
          Literal("All settings keys for the service: a,b,shared.send_regular_events_to_stdout,shared.syslog_protocol\n") +
          ".*" + Literal("shared.audit_event_syslog_protocol not set, using syslog_protocol for audit events\n") +
          ".*" + Literal("shared.audit_event_syslog_address not set, using syslog_address for audit events\n") +
          ".*" + Literal("Checking key B\n") + ".*done");
  unsetenv("ZET_TRACE");
  unsetenv("ZET_LOG_LEVEL");
}

struct FatalCase {
  const char* description;
  std::vector<std::string> names;
  std::string message;  // an extended regular expression
  bool first;           // the first name failed, so the process says it stopped
};

TEST_F(ReadSettingsTest, BadFilesStopTheProcess) {
  using ::testing::AllOf;
  using ::testing::ContainsRegex;
  using ::testing::HasSubstr;
  using ::testing::Not;
  WriteConfig("good", "retry_interval = 1\n");
  WriteConfig("malformed", "retry_interval = 1\nbroken = \n");
  WriteConfig("binary", "a = \"\xff\xfe\"\n");
  WriteConfig("deep", "a = " + std::string(5000, '[') + std::string(5000, ']') + "\n");
  std::filesystem::create_directories(configtest::kEtc + "/directory.toml");
  const std::string parseError = Literal("*** FATAL ERROR toml: /opt/morvane/etc/malformed.toml:2:") + "[0-9]+: [^\n]+";
  const FatalCase cases[] = {
      {"missing first file", {"missing"},
       Literal("*** FATAL ERROR open /opt/morvane/etc/missing.toml: No such file or directory. Server stopped ***\n"),
       true},
      {"malformed first file", {"malformed"}, parseError + Literal(". Server stopped ***\n"), true},
      {"unreadable first file", {"directory"},
       Literal("*** FATAL ERROR read /opt/morvane/etc/directory.toml: Is a directory. Server stopped ***\n"), true},
      {"invalid bytes", {"binary"},
       Literal("*** FATAL ERROR toml: /opt/morvane/etc/binary.toml:1:") + "[0-9]+: [^\n]+" +
           Literal(". Server stopped ***\n"),
       true},
      {"nesting beyond the parser's limit", {"deep"},
       Literal("*** FATAL ERROR toml: /opt/morvane/etc/deep.toml:1:") + "[0-9]+: [^\n]+" +
           Literal(". Server stopped ***\n"),
       true},
      {"missing second file", {"good", "missing"},
       Literal("*** FATAL ERROR open /opt/morvane/etc/missing.toml: No such file or directory ***\n"), false},
      {"malformed second file", {"good", "malformed"}, parseError + Literal(" ***\n"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ::testing::Matcher<const std::string&> stopped =
        c.first ? ::testing::Matcher<const std::string&>(HasSubstr("Server stopped"))
                : ::testing::Matcher<const std::string&>(Not(HasSubstr("Server stopped")));
    EXPECT_EXIT(config::ReadSettings(c.names), ::testing::ExitedWithCode(1),
                AllOf(ContainsRegex(kStamp + c.message), stopped));
  }
}

}  // namespace
