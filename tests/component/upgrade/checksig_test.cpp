#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "component/extender/log_recorder.hpp"
#include "logging/logging.hpp"
#include "support/process_gone.hpp"
#include "temp_tree.hpp"
#include "upgrade/package_checks.hpp"

namespace {

namespace fs = std::filesystem;

// The rpm tool's verdict, with a stand-in script first in PATH: the real tool cannot be made to
// hang or to warn on demand. The real tool's verdicts are in extract_rpm_test.cpp.
class ChecksigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    savedPath_ = std::getenv("PATH");
    ::setenv("PATH", bin_.c_str(), 1);
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
    reader_.filePath = (tree_ / "package.rpm").string();
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  void FakeRpm(const std::string& body) {
    fs::path script = bin_ / "rpm";
    WriteWholeFile(script, "#!/bin/sh\n" + body + "\n");
    fs::permissions(script, fs::perms(0755));
  }

  TempTree tree_;
  fs::path bin_ = tree_ / "bin";
  std::string savedPath_;
  upgrade::RpmReader reader_;
};

TEST_F(ChecksigTest, VerdictFollowsStandardErrorAndExitStatus) {
  struct Case {
    const char* label;
    std::string script;
    std::string error;   // empty: passes
    std::string logged;  // a log line it leaves
  };
  const std::vector<Case> cases{
      {"clean", "echo \"$@\" > " + (tree_ / "args").string() + "; echo digests OK", "", "No errors found"},
      {"warning with status 0", "echo 'warning: odd signature' >&2; exit 0", "Failed to verify file package.rpm",
       "warning: odd signature"},
      {"status 1", "echo 'NOKEY'; exit 1", "Signature check failed", "exit status 1"},
      {"killed by a signal", "kill -9 $$", "Signature check failed", "Exit code: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeRpm(c.script);
    LogRecorder::Get().Clear();
    EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), c.error);
    EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << LogRecorder::Get().All();
  }
  std::ifstream args(tree_ / "args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "-v --checksig " + reader_.filePath);
}

TEST_F(ChecksigTest, MissingRpmToolFailsTheCheck) {
  EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), "Signature check failed");
  EXPECT_TRUE(LogRecorder::Get().Contains("could not run rpm: No such file or directory"));
  EXPECT_TRUE(LogRecorder::Get().Contains("Exit code: -1"));
}

TEST_F(ChecksigTest, HangingRpmToolIsKilledWithWhatItStartedAfterFiveSeconds) {
  fs::path pidFile = tree_ / "child.pid";
  FakeRpm("/bin/sleep 60 & echo $! > " + pidFile.string() + "; wait");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), "Signature check failed");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_TRUE(LogRecorder::Get().Contains("rpm ran longer than 5s and was killed"));

  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!testsupport::ProcessGone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(testsupport::ProcessGone(child)) << "the tool's own child runs on";
}

}  // namespace
