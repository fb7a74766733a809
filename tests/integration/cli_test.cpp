
/*
 * Runs the built morvane-extender and morvane-carrier binaries through a table of command-line
 * cases. Each run is checked three ways: its exit status, its standard output exactly, and its
 * standard error once the date, time and DEBUG source locations are stripped. A case may write
 * configuration files under /opt/morvane/etc before the run and may add variables to an
 * environment cleared of ZET_LOG_LEVEL and ZET_TRACE. Expected texts are built from shared
 * builders for the usage text, the version block and the missing-file report, so a change of
 * wording in the binaries is mirrored in one place. A separate test checks that the version output
 * carries the checked-out git revision.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"
#include "version/version.hpp"

namespace {

using namespace std::chrono_literals;

const std::string kEtc = "/opt/morvane/etc";

// Usage text the binaries print on standard output, with the binary's file name put in. It starts
// with an empty line, and some cases expect it right after another message, as RunAndRegister does
// after kOnlyOne.
std::string usage(const std::string& program) {
  return "\nUsage: " + program + " [COMMAND] [OPTION]\n" +
         "\n"
         "Possible commands are:\n"
         "  -version:                  Show version number\n"
         "  -help:                     Show this help text\n"
         "  -register:                 Register Morvane Zirovize to server\n"
         "  -run:                      Start Morvane Zirovize\n"
         "  -config:                   Use alternate config file\n"
         "\n"
         "Possible options are: \n"
         "  -exit-on-failures-after N: Stop retrying and exit after N seconds, \n"
         "                             if connection to server cannot be established.\n";
}

std::string versionText(const std::string& displayName) {
  return displayName + "\nVersion " + version::Version + " (" + version::GitVersion + ")\nBuild date " +
         version::BuildDate + "\nCopyright (c) Morvane. All rights reserved.\n";
}

// Printed on standard output when both -register and -run are set. The usage text follows it,
// except with -help=false, where the run goes on; with -version also set, the version text follows
// it instead.
const std::string kOnlyOne = "only specify -register or -run\n";
// A configuration without services cannot start; the loop retries it.
const std::string kNoClients =
    "[ERROR] error while trying to start the extender: No clients are enabled in config file, exiting";
// Configuration holding only the echo option. The cases that check the run loop's retry and
// watchdog messages need it to see those messages on standard error.
const std::string kEchoOn = "[shared]\nsend_regular_events_to_stdout = true\n";

// First three standard-error lines of the cases that reach the configuration step: the INFO
// version line, the build date without a level tag, and an empty line.
std::vector<std::string> versionLog() {
  return {std::string("[INFO] Version ") + version::Version + " (" + version::GitVersion + ")",
          std::string("Build date ") + version::BuildDate, ""};
}

// Returns a with b appended. a is taken by value so calls can be nested, as in
// concat(concat(versionLog(), ...), missingFile(...)).
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> missingFile(const std::string& path, const std::string& hint) {
  return {"[FATAL] File `" + path + "` is missing.", hint, ""};
}

// The two hints without "flag" go with a missing default extender-config.toml or
// carrier-config.toml. The two flag hints go with a file named through -config.
const std::string kExtenderHint =
    "Please download the config file from Morvane admin UI Administration/Deployment/Deploy Morvane VPC/VPN Extenders";
const std::string kCarrierHint =
    "Please download the config file from Morvane admin UI Administration/Deployment/Deploy Morvane Web Access Gateways";
const std::string kExtenderFlagHint = "Please provide a valid Zirovize configuration file when using the config flag";
const std::string kCarrierFlagHint = "Please provide a valid Carrier configuration file when using the config flag";

// One run of a binary with its expected results. The table in cases() uses aggregate
// initialisation in field order, so inserting a field shifts every entry.
struct Case {
  std::string name;
  std::string binary;  // morvane-extender or morvane-carrier
  std::vector<std::string> args;
  // Each pair is a file name and its content, written before the run over any file of that name.
  std::vector<std::pair<std::string, std::string>> files;  // written under /opt/morvane/etc
  // NAME=value entries appended after the ZET_ variables have been removed.
  std::vector<std::string> env;
  // Compared exactly with the whole of standard output.
  std::string out;
  std::vector<std::string> errLines;  // without date, time and source location
  bool errExact = true;               // else errLines must appear in this order among others
  // 2 is expected for flag parse errors. 128 + SIGKILL is expected for cases whose process is
  // still running when the timeout ends.
  int status = 0;
  std::chrono::milliseconds timeout = 15s;
};

// Lets googletest print a failing parameter as its case name instead of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Points to keep in mind when editing the table. -h exits 0 but -help exits 1, and -run or
// -help=false makes -help run instead. Both -v and --v print the version and win over the modes. A
// -config path outside /opt/morvane/etc, or one without a file name, is reported and reduced to
// /.toml. A relative -config name is looked up under /opt/morvane/etc, and a .yaml name selects
// the .toml of the same base name.
std::vector<Case> cases() {
  const std::string ext = "morvane-extender", car = "morvane-carrier";
  return {
      {"NoArguments", ext, {}, {}, {}, usage(ext), {}, true, 1},
      {"BareWordIsNoOption", ext, {"run"}, {}, {}, usage(ext), {}, true, 1},
      {"UndeclaredH", ext, {"-h"}, {}, {}, usage(ext), {}, true, 0},
      {"Help", ext, {"-help"}, {}, {}, usage(ext), {}, true, 1},
      {"RunWinsOverHelp", ext, {"-help", "-run"}, {}, {},
       "", concat(versionLog(), missingFile(kEtc + "/extender-config.toml", kExtenderHint)), true, 1},
      {"HelpFalseRuns", ext, {"-help=false"}, {}, {},
       "", concat(versionLog(), missingFile(kEtc + "/extender-config.toml", kExtenderHint)), true, 1},
      {"RunAndRegister", ext, {"-run", "-register"}, {}, {}, kOnlyOne + usage(ext), {}, true, 1},
      {"RunAndRegisterWithoutHelp", ext, {"-run", "-register", "-help=false"}, {}, {},
       kOnlyOne, concat(versionLog(), missingFile(kEtc + "/extender-config.toml", kExtenderHint)), true, 1},
      {"Version", ext, {"-version"}, {}, {}, versionText("Zirovize"), {}, true, 0},
      {"V", ext, {"--v", "-run"}, {}, {}, versionText("Zirovize"), {}, true, 0},
      {"VersionWinsOverModes", ext, {"-version", "-run", "-register"}, {}, {},
       kOnlyOne + versionText("Zirovize"), {}, true, 0},
      {"UnknownOption", ext, {"-run", "-x"}, {}, {}, usage(ext), {"flag provided but not defined: -x"}, true, 2},
      {"BadNumber", ext, {"-run", "-exit-on-failures-after", "soon"}, {}, {},
       usage(ext), {"invalid value \"soon\" for flag -exit-on-failures-after: parse error"}, true, 2},
      {"BadBoolean", ext, {"-run=maybe"}, {}, {},
       usage(ext), {"invalid boolean value \"maybe\" for -run: parse error"}, true, 2},
      {"ConfigOutsideEtc", ext, {"-run", "-config", "/tmp/x.toml"}, {}, {},
       "",
       concat(concat(versionLog(), {"[ERROR] The Zirovize configuration file should be under /opt/morvane/etc"}),
              missingFile("/.toml", kExtenderFlagHint)),
       true, 1},
      {"ConfigWithoutName", ext, {"-run", "-config=/opt/morvane/etc/.toml"}, {}, {},
       "",
       concat(concat(versionLog(), {"[ERROR] Filename should not be empty"}), missingFile("/.toml", kExtenderFlagHint)),
       true, 1},
      {"ConfigFileMissing", ext, {"-run", "-config", "mine.toml"}, {}, {},
       "", concat(versionLog(), missingFile(kEtc + "/mine.toml", kExtenderFlagHint)), true, 1},
      {"WatchdogWithoutConnection", ext, {"-run", "-exit-on-failures-after", "1"}, {{"extender-config.toml", kEchoOn}}, {},
       "",
       {"[INFO] Starting Morvane Zirovize..", "[INFO] retry_interval is not set, using default: 300 seconds.",
        kNoClients, "[INFO] retrying in 300 seconds",
        "[ERROR] No connection to server established after 1 seconds, exiting app."},
       false, 1},
      {"ConfigFlagSelectsTomlOfTheSameName", ext,
       {"-register", "-config", "/opt/morvane/etc/site.yaml", "-exit-on-failures-after=1"},
       {{"extender-config.toml", "retry_interval = 9\n" + kEchoOn}, {"site.toml", "retry_interval = 7\n" + kEchoOn}}, {},
       "",
       {"[INFO] Starting Morvane Zirovize..", kNoClients, "[INFO] retrying in 7 seconds",
        "[ERROR] No connection to server established after 1 seconds, exiting app."},
       false, 1},
      // Without -exit-on-failures-after above 0 the process keeps retrying until it is stopped.
      {"NoWatchdogForZero", ext, {"-run", "-exit-on-failures-after=0"}, {{"extender-config.toml", kEchoOn}}, {},
       "", {kNoClients, "[INFO] retrying in 300 seconds"}, false, 128 + SIGKILL, 2500ms},
      {"NoWatchdogForNegative", ext, {"-run", "-exit-on-failures-after=-1"}, {{"extender-config.toml", kEchoOn}}, {},
       "", {kNoClients, "[INFO] retrying in 300 seconds"}, false, 128 + SIGKILL, 2500ms},
      // Without the echo setting nothing after the configuration reaches standard error.
      {"EchoOffAfterConfig", ext, {"-run", "-exit-on-failures-after=1"}, {{"extender-config.toml", "retry_interval = 5\n"}}, {},
       "", concat(versionLog(), {"[INFO] Starting Morvane Zirovize.."}), true, 1},
      {"CarrierUsageNamesZirovize", car, {}, {}, {}, usage(car), {}, true, 1},
      {"CarrierVersion", car, {"-v"}, {}, {}, versionText("Carrier"), {}, true, 0},
      {"CarrierFileMissing", car, {"-register"}, {}, {},
       "", concat(versionLog(), missingFile(kEtc + "/carrier-config.toml", kCarrierHint)), true, 1},
      {"CarrierConfigOutsideEtc", car, {"-run", "-config", "../etc/x.toml"}, {}, {"ZET_LOG_LEVEL=DEBUG"},
       "",
       concat(concat(versionLog(), {"[DEBUG] Using alternate config file ../etc/x.toml",
                                    "[DEBUG] Path in config flag: ../etc/x.toml",
                                    "[ERROR] The Carrier configuration file should be under /opt/morvane/etc"}),
              missingFile("/.toml", kCarrierFlagHint)),
       true, 1},
      // The Carrier makes its file-transfer directory first and says so on standard output.
      {"CarrierWatchdog", car, {"-run", "-exit-on-failures-after", "1"}, {{"carrier-config.toml", kEchoOn}}, {},
       "Creating missing directory /opt/morvane/filetransfer",
       {"[INFO] Starting Morvane Carrier..", "[ERROR] Invalid docker binary path", kNoClients,
        "[ERROR] No connection to server established after 1 seconds, exiting app."},
       false, 1},
  };
}

// Standard-error lines without the date and time and without the source location of DEBUG lines.
std::vector<std::string> lines(const std::string& text) {
  // Matches the date and time, then an optional [LEVEL] tag kept as $1, then an optional file:line
  // location that is dropped. For example, "<date> <time> [DEBUG] src.go:31 Path in config flag:
  // x" becomes "[DEBUG] Path in config flag: x". A line that does not start with a date, such as a
  // flag error, is kept as it is.
  static const std::regex prefix(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (\[\w+\] )?([\w.+-]+:\d+ )?)");
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops each newline, so a final newline adds no entry, while a blank line inside the
  // text, like the one after the build date, becomes an empty entry.
  for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, prefix, "$1"));
  return out;
}

class CommandLine : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Every case writes into /opt/morvane/etc and expects only its own files there, so the run
    // stops here unless testsupport::EmptyPrivateOpt holds.
    ASSERT_TRUE(testsupport::EmptyPrivateOpt()) << testsupport::kNotPrivateOpt;
  }
};

TEST_P(CommandLine, OutputAndStatus) {
  const Case& c = GetParam();
  // The directory is made for every case, including those without files, before the case's files
  // are written.
  std::filesystem::create_directories(kEtc);
  for (const auto& [name, content] : c.files) std::ofstream(kEtc + "/" + name) << content;

  std::vector<std::string> argv = {std::string(MORVANE_BINARY_DIR) + "/tools/morvane-extender/" + c.binary};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // The caller's log level and trace settings are removed so the expected standard error does not
  // depend on the shell running the tests. CarrierConfigOutsideEtc adds ZET_LOG_LEVEL=DEBUG back
  // through c.env.
  auto env = testsupport::EnvironmentWithout({"ZET_LOG_LEVEL=", "ZET_TRACE="});
  env.insert(env.end(), c.env.begin(), c.env.end());

  auto result = testsupport::RunProcess(argv, env, c.timeout);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  auto got = lines(result.err);
  // Exact mode compares whole lists, so an extra, missing or reordered line fails.
  if (c.errExact) {
    EXPECT_EQ(got, c.errLines) << result.err;
    return;
  }
  // Otherwise the expected lines must appear as an ordered subsequence. Each one is searched for
  // from the previous match onward, and the first one not found ends the test through ASSERT.
  auto at = got.begin();
  for (const auto& line : c.errLines) {
    at = std::find(at, got.end(), line);
    ASSERT_NE(at, got.end()) << "missing in order: " << line << "\n" << result.err;
  }
}

// Each case's name becomes its test name, so names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// The build stamps the revision it builds, not the one the build directory was configured at.
TEST(VersionStamp, IsTheCheckedOutRevision) {
  // An empty removal list keeps the whole environment for both git and the binary.
  auto env = testsupport::EnvironmentWithout({});
  auto head = testsupport::RunProcess({"/usr/bin/git", "-C", MORVANE_SOURCE_DIR, "rev-parse", "HEAD"}, env, 10s);
  if (head.status != 0) GTEST_SKIP() << "not a git checkout: " << head.err;
  auto shown = testsupport::RunProcess(
      {std::string(MORVANE_BINARY_DIR) + "/tools/morvane-extender/morvane-extender", "-version"}, env, 10s);
  // Only the first line of the rev-parse output, the full hash, is searched for in parentheses.
  // The stamped revision must therefore be the whole HEAD hash, not an abbreviation.
  EXPECT_NE(shown.out.find("(" + head.out.substr(0, head.out.find('\n')) + ")"), std::string::npos)
      << shown.out << "is not of HEAD " << head.out << "(built before the last commit?)";
}

}  // namespace
