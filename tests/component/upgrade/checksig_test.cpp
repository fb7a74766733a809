/*
 * Tests upgrade::VerifyDigestsAndSignature with RpmStandIn, a shell script that is the only rpm in
 * PATH. SetUp writes kPackageBytes to a file and builds an RpmReader from it; each test then sets
 * a script, runs the check and reads what LogRecorder kept. The cases cover the verdicts from
 * stderr and exit status, the arguments passed, and the fact that the tool reads the bytes the
 * reader holds and cannot change them. They also cover a missing tool and a hanging one that gets
 * killed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "component/extender/log_recorder.hpp"
#include "logging/logging.hpp"
#include "rpm_stand_in.hpp"
#include "support/process_gone.hpp"
#include "upgrade/owned_fd.hpp"
#include "upgrade/package_checks.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kPackageBytes = "the package's bytes";

// The rpm tool's verdict, with a stand-in for it alone in PATH. The real tool's verdicts are in
// extract_rpm_test.cpp.
class ChecksigTest : public ::testing::Test {
 protected:
  // DEBUG level lets the tool's output and exit details reach the recorder.
  void SetUp() override {
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
    WriteWholeFile(package_, kPackageBytes);
    // The descriptor closes at the end of SetUp, so every later check runs on what the reader took
    // from it.
    upgrade::OwnedFd file(::open(package_.c_str(), O_RDONLY | O_CLOEXEC));
    auto [reader, err] = upgrade::NewRpmReader(package_.string(), file.get(), kPackageBytes.size());
    ASSERT_FALSE(err) << err.Message();
    reader_ = std::move(reader);
  }

  // Must come before package_, which is initialized from it.
  RpmStandIn rpm_{RpmStandIn::Path::Only};
  fs::path package_ = rpm_ / "package.rpm";
  upgrade::RpmReader reader_;
};

TEST_F(ChecksigTest, VerdictFollowsStandardErrorAndExitStatus) {
  struct Case {
    const char* label;
    std::string script;
    std::string error;   // empty: passes
    std::string logged;  // a log line it leaves
  };
  // Any text on stderr fails the check even with status 0. A killed tool reports exit code -1.
  const std::vector<Case> cases{
      {"clean", "echo \"$@\" > " + (rpm_ / "args").string() + "; echo digests OK", "", "No errors found"},
      {"warning with status 0", "echo 'warning: odd signature' >&2; exit 0", "Failed to verify file package.rpm",
       "warning: odd signature"},
      {"status 1", "echo 'NOKEY'; exit 1", "Signature check failed", "exit status 1"},
      {"killed by a signal", "kill -9 $$", "Signature check failed", "Exit code: -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    rpm_.Script(c.script);
    LogRecorder::Get().Clear();
    EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), c.error);
    EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << LogRecorder::Get().All();
  }
  std::ifstream args(rpm_ / "args");
  std::string line;
  std::getline(args, line);
  // Only the clean case writes args; the tool gets the held bytes as descriptor 3 through
  // /proc/self/fd.
  EXPECT_EQ(line, "-v --checksig /proc/self/fd/3");
}

// The tool checks the bytes the unpacking reads: it reads them through its argument, and
// neither it nor anyone else can change them there.
TEST_F(ChecksigTest, ToolReadsTheHeldBytesAndCannotChangeThem) {
  const fs::path seen = rpm_ / "seen", changes = rpm_ / "changes";
  // $3 is the path argument. Each change attempt writes to the changes file only if it succeeded,
  // and stderr is silenced so failed attempts stay quiet.
  rpm_.Script("exec 2>/dev/null\n"
              "/bin/cat \"$3\" > " + seen.string() + "\n"
              "printf forged > \"$3\" && echo overwritten >> " + changes.string() + "\n"
              "printf more >> \"$3\" && echo appended >> " + changes.string() + "\n"
              "printf '' > \"$3\" && echo truncated >> " + changes.string() + "\n"
              "printf forged 1<>\"$3\" && echo written >> " + changes.string() + "\n"
              "exit 0");
  EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), "");
  EXPECT_EQ(ReadWholeFile(seen), kPackageBytes);
  EXPECT_FALSE(fs::exists(changes)) << ReadWholeFile(changes);
  auto held = reader_.content.bytes();
  EXPECT_EQ(std::string(held.begin(), held.end()), kPackageBytes);

  // Nor can the file the bytes came from, replaced under the same name.
  WriteWholeFile(package_, "a crafted package");
  EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), "");
  EXPECT_EQ(ReadWholeFile(seen), kPackageBytes);
}

// No script is set, so no rpm exists in PATH.
TEST_F(ChecksigTest, MissingRpmToolFailsTheCheck) {
  EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), "Signature check failed");
  EXPECT_TRUE(LogRecorder::Get().Contains("could not run rpm: No such file or directory"));
  EXPECT_TRUE(LogRecorder::Get().Contains("Exit code: -1"));
}

TEST_F(ChecksigTest, HangingRpmToolIsKilledWithWhatItStartedAfterFiveSeconds) {
  fs::path pidFile = rpm_ / "child.pid";
  // The script starts a 60 s sleep in the background, records its pid, and waits on it.
  rpm_.Script("/bin/sleep 60 & echo $! > " + pidFile.string() + "; wait");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(upgrade::VerifyDigestsAndSignature(reader_).Message(), "Signature check failed");
  auto took = std::chrono::steady_clock::now() - start;
  // The kill comes at 5 s, and the 2 s margin leaves room to reap the tool.
  EXPECT_GE(took, std::chrono::seconds(5));
  EXPECT_LT(took, std::chrono::seconds(7));
  EXPECT_TRUE(LogRecorder::Get().Contains("rpm ran longer than 5s and was killed"));

  std::ifstream in(pidFile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls for up to 2 s, in 20 ms steps, for the sleep started by the script to be gone.
  while (!testsupport::ProcessGone(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(testsupport::ProcessGone(child)) << "the tool's own child runs on";
}

}  // namespace
