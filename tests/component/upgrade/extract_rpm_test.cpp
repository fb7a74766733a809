/*
 * Runs upgrade::ExtractRPM end to end on packages that rpmbuild and rpmsign make in the suite's
 * shared world. It checks what lands in the incoming directory, the exact error text and the
 * recorded log lines. SetUp prepares the install tree, stops if the world could not be made, loads
 * a configuration and clears the recorder. It also puts the host architecture in the stats. Every
 * refusal is also checked by the absence of an unpacked opt directory.
 */
#include "upgrade/extract_rpm.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "component/extender/log_recorder.hpp"
#include "crafted_package.hpp"
#include "logging/logging.hpp"
#include "rpm_stand_in.hpp"
#include "rpm_world.hpp"
#include "support/private_opt.hpp"
#include "upgrade_config.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kIncoming = upgrade::kIncomingDirectory;
const std::string kUnsignedRefused =
    "The Zirovize requires the RPM to be signed. Upgrade aborted. Please use signed RPMs only and ensure that your "
    "extender-config.toml file is up-to-date";

class ExtractRpmTest : public RpmWorldSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
    // World creation in SetUpTestSuite reports tool failures as non-fatal failures; checking
    // HasFailure here stops each test at once instead of cascading into build errors.
    ASSERT_FALSE(HasFailure()) << "the rpm world could not be made";
    // An empty configuration keeps the defaults, under which these tests expect unsigned packages
    // to be refused.
    LoadUpgradeConfig("");
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
    // Packages built with PackageSpec's empty arch target HostArch, so this value lets them pass
    // the architecture check.
    stats_.Host.KernelArch = HostArch();
  }

  fs::path Build(const PackageSpec& spec, Signing signing) {
    auto package = world_->Build(spec, signing);
    return package ? *package : fs::path();
  }

  errors::Error Extract(const fs::path& package) { return upgrade::ExtractRPM(stats_, package.string()); }

  statusmodel::SystemStats stats_;
};

class ExtractRpmCompressorsTest : public ExtractRpmTest, public ::testing::WithParamInterface<const char*> {};

// Each parameter is one rpmbuild payload setting. The checks cover the plain file, the hard link
// and the relative symlink made by the spec's %install, plus log lines taken from the package
// header.
TEST_P(ExtractRpmCompressorsTest, SignedPackageIsUnpackedIntoTheIncomingDirectory) {
  PackageSpec spec;
  spec.payload = GetParam();
  fs::path package = Build(spec, Signing::Trusted);
  ASSERT_FALSE(package.empty());

  auto err = Extract(package);
  ASSERT_FALSE(err) << err.Message() << "\n" << LogRecorder::Get().All();

  fs::path bin = kIncoming / "opt/morvane-test/bin";
  std::ifstream tool(bin / "tool");
  std::string line;
  std::getline(tool, line);
  EXPECT_EQ(line, "tool");
  EXPECT_TRUE(fs::equivalent(bin / "tool", bin / "tool-link"));
  EXPECT_EQ(fs::read_symlink(bin / "current"), "tool");
  for (const char* logged : {"Verifying rpm package integrity", "No errors found", "Name: Morvane-Zirovize",
                             "Version: 37.0.0", "A package for the upgrade tests."}) {
    EXPECT_TRUE(LogRecorder::Get().Contains(logged)) << logged;
  }
}

INSTANTIATE_TEST_SUITE_P(Payloads, ExtractRpmCompressorsTest,
                         ::testing::Values("w9.gzdio", "w9.bzdio", "w6.xzdio", "w6.lzdio", "w19.zstdio", "w0.ufdio"));

struct Refusal {
  const char* label;
  PackageSpec spec;
  Signing signing;
  std::string error;
};

TEST_F(ExtractRpmTest, PackageSignedOverHeaderAndPayloadIsUnpacked) {
  fs::path package = Build({}, Signing::TrustedWhole);
  ASSERT_FALSE(package.empty());
  auto err = Extract(package);
  EXPECT_FALSE(err) << err.Message() << "\n" << LogRecorder::Get().All();
  EXPECT_TRUE(fs::exists(kIncoming / "opt/morvane-test/bin/tool"));
}

TEST_F(ExtractRpmTest, PackagesThatMayNotBeInstalledAreRefused) {
  PackageSpec wrongName, wrongArch, oldVersion, negativeVersion;
  wrongName.name = "Morvane-Other";
  wrongArch.arch = "noarch";
  oldVersion.version = "36.2.1";
  // A leading plus still reads as 36, so the sign does not carry an old version past the check.
  negativeVersion.version = "+36";
  const std::vector<Refusal> cases{
      {"unsigned", {}, Signing::None, kUnsignedRefused},
      {"signed with a key the host does not trust", {}, Signing::Untrusted, "Signature check failed. Upgrade aborted."},
      {"wrong name", wrongName, Signing::Trusted,
       "Invalid package type. Morvane-Zirovize rpm required. Upgrade aborted."},
      {"wrong architecture", wrongArch, Signing::Trusted,
       "Invalid CPU architecture, RPM for " + HostArch() + " required. Upgrade aborted."},
      {"old version", oldVersion, Signing::Trusted,
       "Invalid Zirovize version 36.2.1. Version 37 or above is required. Upgrade aborted."},
      {"old version with a sign", negativeVersion, Signing::Trusted,
       "Invalid Zirovize version +36. Version 37 or above is required. Upgrade aborted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path package = Build(c.spec, c.signing);
    ASSERT_FALSE(package.empty());
    LogRecorder::Get().Clear();
    EXPECT_EQ(Extract(package).Message(), c.error);
    EXPECT_FALSE(fs::exists(kIncoming / "opt")) << "nothing is unpacked";
  }
}

TEST_F(ExtractRpmTest, UnsignedPackageIsRefusedBeforeTheRpmToolRuns) {
  fs::path package = Build({}, Signing::None);
  ASSERT_FALSE(package.empty());
  EXPECT_EQ(Extract(package).Message(), kUnsignedRefused);
  EXPECT_TRUE(LogRecorder::Get().Contains("No signature found"));
  // This line is logged only once the rpm tool verifies the package, so its absence shows the
  // refusal came first.
  EXPECT_FALSE(LogRecorder::Get().Contains("Verifying rpm package integrity"));
}

TEST_F(ExtractRpmTest, UnsignedPackageIsStillCheckedByTheRpmToolWhenSignaturesAreWaived) {
  // Waiving signatures drops only the signature requirement; the rpm tool's verification still
  // runs, as the log line below shows.
  LoadUpgradeConfig("[remote_upgrades]\nrequire_signature = false\n");
  fs::path package = Build({}, Signing::None);
  ASSERT_FALSE(package.empty());
  auto err = Extract(package);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(LogRecorder::Get().Contains("Verifying rpm package integrity"));
  EXPECT_TRUE(fs::exists(kIncoming / "opt/morvane-test/bin/tool"));

  // The digests still count: a payload changed after the build is refused.
  std::fstream bytes(package, std::ios::in | std::ios::out | std::ios::binary);
  // The last 64 bytes of the built package lie in its payload, so changing one of them breaks the
  // payload digest while leaving the headers intact.
  bytes.seekp(-64, std::ios::end);
  bytes.put('\x5a');
  bytes.close();
  // Clearing the first extraction's output lets the check below show that the altered package
  // unpacked nothing.
  fs::remove_all(kIncoming);
  // Only the common suffix is compared; the rest of the message is not pinned down.
  EXPECT_NE(Extract(package).Message().find(". Upgrade aborted."), std::string::npos);
  EXPECT_FALSE(fs::exists(kIncoming / "opt"));
}

// The host's rpm tool, run by a stand-in that first swaps a genuine package in for the crafted
// one it was given (one signed by a key the host does not trust), by the path it was given or by
// the file the transfer stored: what it checks must still be what is unpacked.
TEST_F(ExtractRpmTest, RpmToolThatSwapsThePackageChecksWhatIsUnpacked) {
  fs::path genuine = Build({}, Signing::Trusted);
  fs::path crafted = Build({}, Signing::Untrusted);
  ASSERT_FALSE(genuine.empty() || crafted.empty());
  struct Case {
    const char* label;
    bool byArgument;
  };
  RpmStandIn rpm;
  const fs::path stored = rpm / "stored.rpm";
  for (const auto& c : {Case{"through its argument", true}, Case{"through the stored file", false}}) {
    SCOPED_TRACE(c.label);
    // Reset in each case, because the previous case's script may have replaced it with the genuine
    // package.
    fs::copy_file(crafted, stored, fs::copy_options::overwrite_existing);
    // "$3" is the script's third argument, quoted for the shell; the other case overwrites the
    // stored file by its fixed path instead.
    std::string target = c.byArgument ? "\"$3\"" : stored.string();
    rpm.Script("/bin/cp " + genuine.string() + " " + target + " 2>/dev/null\n"
               "touch " + (rpm / "ran").string() + "\n"
               "exec /usr/bin/rpm \"$@\"");
    // The untrusted signature must decide the outcome, whatever the tool was shown after the swap.
    EXPECT_EQ(Extract(stored).Message(), "Signature check failed. Upgrade aborted.");
    EXPECT_TRUE(fs::exists(rpm / "ran")) << "the stand-in did not run";
    EXPECT_FALSE(fs::exists(kIncoming / "opt")) << "nothing is unpacked";
    // Removed so the next case's existence check proves its own run.
    fs::remove(rpm / "ran");
  }
}

TEST_F(ExtractRpmTest, HeaderSignatureWithoutPayloadDigestIsRefusedBeforeTheRpmToolRuns) {
  TempTree tree;
  // Tag 268 gives the signature header a header signature, but with no payload digest nothing
  // covers the payload; the refusal must come before any rpm verification is logged.
  WriteWholeFile(tree / "header-only.rpm", CraftedPackage({268}, false));
  EXPECT_EQ(Extract(tree / "header-only.rpm").Message(),
            "The Zirovize requires the RPM to be signed, its payload too: the RPM is signed in its header only, and "
            "that header carries no payload digest (tag 5092). Upgrade aborted. Please use signed RPMs only and ensure "
            "that your extender-config.toml file is up-to-date");
  EXPECT_FALSE(LogRecorder::Get().Contains("Verifying rpm package integrity"));
}

TEST_F(ExtractRpmTest, VersionWhoseFirstPartIsNoNumberPasses) {
  PackageSpec spec;
  // The first part is not a number, so the version rule lets it through, matching the version
  // table in package_rules_test.cpp.
  spec.version = "x36.1";
  fs::path package = Build(spec, Signing::Trusted);
  ASSERT_FALSE(package.empty());
  auto err = Extract(package);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(ExtractRpmTest, FilesThatAreNoPackageAreRefused) {
  TempTree tree;
  // A missing file fails at open, with the system's error text and without the "Upgrade aborted"
  // suffix.
  EXPECT_EQ(Extract(tree / "missing.rpm").Message(), "open " + (tree / "missing.rpm").string() + ": No such file or directory");
  EXPECT_TRUE(LogRecorder::Get().Contains("Failed to open file: open "));

  // 200 bytes cover a full 96-byte lead, so the refusal comes from its magic rather than from a
  // short file.
  WriteWholeFile(tree / "text.rpm", std::string(200, 'x'));
  EXPECT_EQ(Extract(tree / "text.rpm").Message(),
            "RPM extract failed: not an RPM package: bad lead magic number. Upgrade aborted.");
  EXPECT_TRUE(LogRecorder::Get().Contains("Failed to read RPM: not an RPM package"));

  // Refused by its size, before it is read: a sparse file costs nothing to make.
  {
    std::ofstream(tree / "huge.rpm");
  }
  // One byte over kMaxPackageBytes: 536870912 + 1 = 536870913, the size the message reports.
  fs::resize_file(tree / "huge.rpm", upgrade::kMaxPackageBytes + 1);
  EXPECT_EQ(Extract(tree / "huge.rpm").Message(),
            "Upgrade package of 536870913 bytes is larger than the 536870912 bytes allowed. Upgrade aborted.");

  fs::path package = Build({}, Signing::Trusted);
  ASSERT_FALSE(package.empty());
  std::ifstream in(package, std::ios::binary);
  // 120 bytes keep the 96-byte lead and only 24 bytes of the signature header, fewer than that
  // header declares.
  std::string head(120, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  WriteWholeFile(tree / "cut.rpm", head);
  EXPECT_EQ(Extract(tree / "cut.rpm").Message(), "RPM extract failed: signature header is truncated. Upgrade aborted.");
}

}  // namespace
