/*
 * Runs the built config-check binary once per table row and checks three things: its exit status,
 * that its standard output contains an expected piece, and that its standard error starts with an
 * expected prefix. Config files are written under /opt/morvane/etc first, so the test insists that
 * /opt/morvane is empty on entry. In the table, status 0 means the agent would start or help was
 * asked. Status 1 means the file was read but the agent would not start, and status 2 means a
 * usage, open or parse error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"
#include "unit/configcheck/configs.hpp"
#include "unit/configcheck/example_path.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kProgram = MORVANE_BINARY_DIR "/tools/morvane-extender/morvane-config-check";

struct Invocation {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string outPart;
  std::string errStart;
};

TEST(ProgramTest, ExitStatusTellsWhetherTheAgentWouldStart) {
  ASSERT_TRUE(testsupport::EmptyPrivateOpt()) << testsupport::kNotPrivateOpt;
  std::filesystem::create_directories("/opt/morvane/etc");
  std::ofstream("/opt/morvane/etc/extender-config.toml") << configchecktest::Complete();
  std::ofstream("/opt/morvane/etc/broken.toml") << "a = 1\nb = \n";
  const std::string exampleVerdict = kExampleConfig + ": the agent would not start with this configuration\n";

  // An empty outPart or errStart accepts any output, since every string contains and starts with
  // the empty string.
  const Invocation runs[] = {
      {"the agent's own file", {}, 0,
       "/opt/morvane/etc/extender-config.toml: the agent would start with this configuration\n", ""},
      {"the example", {kExampleConfig}, 1, exampleVerdict, ""},
      {"the Carrier's own file, missing", {"-carrier"}, 2, "",
       "open /opt/morvane/etc/carrier-config.toml: No such file or directory\n"},
      {"a file that does not parse", {"/opt/morvane/etc/broken.toml"}, 2, "", "toml: /opt/morvane/etc/broken.toml:2:"},
      {"an unknown option", {"-x"}, 2, "", "unknown option -x\nUsage: morvane-config-check [-carrier] [FILE]\n"},
      {"two files", {"a.toml", "b.toml"}, 2, "", "more than one file given\nUsage:"},
      {"help", {"-help"}, 0, "Usage: morvane-config-check [-carrier] [FILE]\n", ""},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> argv{kProgram};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto result = testsupport::RunProcess(argv, testsupport::EnvironmentWithout({}), 30s);
    // On a wrong status both streams are printed to show why.
    EXPECT_EQ(result.status, r.status) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(r.outPart));
    EXPECT_THAT(result.err, StartsWith(r.errStart));
  }
}

}  // namespace
