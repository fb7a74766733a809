
/*
 * Builds the product's RPM from its spec with rpmbuild, then inspects the built package file
 * through rpm queries. The checks cover its name, version and architecture, a minimum HTTP/2
 * library requirement, the exact file list and modes, and that its shared-library requirements
 * stay within what the oldest target ships. The Package fixture finds the .rpm once per suite
 * under the top directory that Rpm.Builds fills, so those cases need Rpm.Builds to have run first.
 * A separate case checks both systemd units with systemd-analyze against programs copied into a
 * private /opt.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"
#include "version/version.hpp"

namespace {

using namespace std::chrono_literals;
using testing::ElementsAreArray;
namespace fs = std::filesystem;

// Source tree, built tools directory and rpmbuild top directory come from compile definitions, so
// the test inspects the tree it was built from.
const std::string kSource = MORVANE_SOURCE_DIR;
const std::string kPrograms = std::string(MORVANE_BINARY_DIR) + "/tools/morvane-extender";
const std::string kTop = RPM_TOPDIR;

// Splits with getline, so a trailing newline adds no empty last element and empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

testsupport::ProcessResult Tool(std::vector<std::string> argv) {
  return testsupport::RunProcess(argv, testsupport::EnvironmentWithout({}), 120s);
}

// The package is built once, by this case, before the others that look at it (a ctest fixture).
TEST(Rpm, Builds) {
  // Cleared first so that a package left by an earlier build can never be picked up by the Package
  // cases.
  fs::remove_all(kTop);
  // The defines give the spec the top directory, this build's version string and where to take the
  // built programs and sources from.
  auto built = Tool({"/usr/bin/rpmbuild", "-bb", kSource + "/packaging/morvane-zirovize.spec", "--define",
                     "_topdir " + kTop, "--define", std::string("morvane_version ") + version::Version, "--define",
                     "morvane_bindir " + kPrograms, "--define", "morvane_srcdir " + kSource});
  EXPECT_EQ(built.status, 0) << built.err;
}

class Package : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no RPMS directory rpm_ stays empty, and each Package case then stops at its first
    // assertion with a pointer to Rpm.Builds.
    if (!fs::exists(fs::path(kTop) / "RPMS")) return;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(kTop) / "RPMS")) {
      // Any .rpm below RPMS qualifies; if several exist, the last one the iteration visits is
      // kept.
      if (entry.path().extension() == ".rpm") rpm_ = entry.path();
    }
  }

  static std::string Query(const std::string& format) {
    // Queries the package file, not the installed database; "%{NAME}" yields the bare name with no
    // trailing newline.
    auto result = Tool({"/usr/bin/rpm", "-qp", "--queryformat", format, rpm_.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  static fs::path rpm_;
};

fs::path Package::rpm_;

TEST_F(Package, IsNamedForRemoteUpgradesAndVersionedByTheBuild) {
  ASSERT_FALSE(rpm_.empty()) << "no package: Rpm.Builds failed or did not run";
  EXPECT_EQ(Query("%{NAME}"), "Morvane-Zirovize");
  EXPECT_EQ(Query("%{VERSION}"), version::Version);
  auto arch = Tool({"/usr/bin/uname", "-m"});
  // uname ends its output with a newline and the query does not, hence the appended "\n".
  EXPECT_EQ(Query("%{ARCH}") + "\n", arch.out) << "the agent refuses packages of another architecture";
}

TEST_F(Package, RequiresAnHttp2LibraryThatWithstandsFloods) {
  ASSERT_FALSE(rpm_.empty()) << "no package: Rpm.Builds failed or did not run";
  // The bracketed format repeats once per requirement, giving lines like "libnghttp2 >=
  // 1.43.0-5.el9_4.3", with depflags rendering the comparison as ">=".
  EXPECT_THAT(Lines(Query("[%{REQUIRES} %{REQUIREFLAGS:depflags} %{REQUIREVERSION}\n]")),
              testing::Contains("libnghttp2 >= 1.43.0-5.el9_4.3"));
}

TEST_F(Package, InstallsProgramsUnitsAndTheExampleConfiguration) {
  ASSERT_FALSE(rpm_.empty()) << "no package: Rpm.Builds failed or did not run";
  auto listed = Tool({"/usr/bin/rpm", "-qpl", rpm_.string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // ElementsAreArray demands exactly these paths in this order, so an added, missing or reordered
  // entry fails.
  EXPECT_THAT(Lines(listed.out), ElementsAreArray({
                                     "/opt/morvane",
                                     "/opt/morvane/bin",
                                     "/opt/morvane/bin/morvane-carrier",
                                     "/opt/morvane/bin/morvane-config-check",
                                     "/opt/morvane/bin/morvane-extender",
                                     "/opt/morvane/carrier",
                                     "/opt/morvane/etc",
                                     "/opt/morvane/etc/extender-config.toml.example",
                                     "/opt/morvane/extender",
                                     "/opt/morvane/extender/upgrades",
                                     "/opt/morvane/extender/upgrades/incoming",
                                     "/opt/morvane/tmp",
                                     "/usr/lib/systemd/system/morvane-carrier.service",
                                     "/usr/lib/systemd/system/morvane-extender.service",
                                 }));
  // One "permissions path" line per file, e.g. "drwx------ /opt/morvane/tmp".
  auto modes = Lines(Query("[%{FILEMODES:perms} %{FILENAMES}\n]"));
  for (const std::string expected : {"-rwxr-xr-x /opt/morvane/bin/morvane-extender", "-rwxr-xr-x /opt/morvane/bin/morvane-carrier",
                                     "-rwxr-xr-x /opt/morvane/bin/morvane-config-check",
                                     "-rw-r----- /opt/morvane/etc/extender-config.toml.example", "drwx------ /opt/morvane/tmp"}) {
    EXPECT_THAT(modes, testing::Contains(expected));
  }
}

// The oldest system the package is for is RHEL 9 (glibc 2.34, GCC 11's runtime): the package may
// ask for no newer glibc symbol, for no libstdc++ at all (it is linked in), for nothing of libgcc_s
// that GCC 11's lacks, and only for libraries that system ships.
TEST_F(Package, AsksOnlyForWhatTheOldestTargetShips) {
  ASSERT_FALSE(rpm_.empty()) << "no package: Rpm.Builds failed or did not run";
  const std::set<std::string> shipped = {"ld-linux-x86-64.so.2", "libc.so.6",        "libm.so.6",       "libssl.so.3",
                                         "libcrypto.so.3",       "libarchive.so.13", "libzstd.so.1",    "libcares.so.2",
                                         "librpm.so.9",          "librpmio.so.9",    "libnghttp2.so.14", "libgcc_s.so.1"};
  auto required = Tool({"/usr/bin/rpm", "-qpR", rpm_.string()});
  ASSERT_EQ(required.status, 0) << required.err;
  // "libc.so.6(GLIBC_2.34)(64bit)" gives "libc.so.6" and "GLIBC_2.34"; lines naming no .so library
  // are skipped by the continue below.
  const std::regex library(R"(^([^()\s]+\.so[.0-9]*)\(([^)]*)\))");
  const std::regex glibc(R"(^GLIBC_([0-9]+)\.([0-9]+))");
  const std::regex libgcc(R"(^GCC_([0-9]+)\.([0-9]+))");
  for (const auto& line : Lines(required.out)) {
    std::smatch match;
    if (!std::regex_search(line, match, library)) continue;
    EXPECT_TRUE(shipped.contains(match[1])) << line;
    const std::string version = match[2];
    EXPECT_EQ(version.find("GLIBCXX"), std::string::npos) << line;
    EXPECT_EQ(version.find("CXXABI"), std::string::npos) << line;
    std::smatch v;
    if (std::regex_search(version, v, glibc)) {
      // Pairs compare lexicographically: GLIBC_2.28 gives (2,28) and passes, GLIBC_2.35 gives
      // (2,35) and fails; "GLIBC_2.3.4" is read as (2,3).
      EXPECT_LE(std::make_pair(std::stoi(v[1]), std::stoi(v[2])), std::make_pair(2, 34)) << line;
    }
    if (std::regex_search(version, v, libgcc)) {
      // The same comparison caps libgcc_s version tags at GCC_7.0.
      EXPECT_LE(std::make_pair(std::stoi(v[1]), std::stoi(v[2])), std::make_pair(7, 0)) << line;
    }
  }
}

// systemd reads both units without a complaint, with the programs where the units expect them
// (in this test's private /opt/morvane).
TEST(Units, SystemdAcceptsThem) {
  // The case refuses to run unless IsPrivateOpt holds, since it writes programs into
  // /opt/morvane/bin.
  ASSERT_TRUE(testsupport::IsPrivateOpt()) << testsupport::kNotPrivateOpt;
  fs::create_directories("/opt/morvane/bin");
  for (const char* program : {"morvane-extender", "morvane-carrier"}) {
    fs::copy_file(kPrograms + "/" + program, std::string("/opt/morvane/bin/") + program,
                  fs::copy_options::overwrite_existing);
  }
  auto verified = Tool({"/usr/bin/systemd-analyze", "verify", "--man=no", kSource + "/packaging/morvane-extender.service",
                        kSource + "/packaging/morvane-carrier.service"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  // Both streams must be empty, so even a warning from systemd-analyze fails the case.
  EXPECT_EQ(verified.out + verified.err, "");
}

}  // namespace
