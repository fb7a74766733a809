// The session's download directory as a launch prepares it: reached through the held transfer
// directory, given to the transfer user, and never through a symbolic link in its place.
#include <sys/stat.h>
#include <unistd.h>

#include "carrier/transfer_dir.hpp"
#include "carrier_fixture.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kTransferDir = "/opt/morvane/filetransfer";
const fs::path kOutside = "/opt/morvane/outside";
constexpr uid_t kOtherUid = 4321;
constexpr gid_t kOtherGid = 8765;

struct stat StatOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class TransferDirTest : public CarrierTest {
 protected:
  void SetUp() override {
    CarrierTest::SetUp();
    if (IsSkipped()) return;
    // The transfer user and group are root here.
    LoadCarrierConfig("");
    ::umask(022);
  }

  static errors::Result<std::string> Prepare(const std::string& session, bool podman = false) {
    return carrier::resolveFileTransferDirectory({kTransferDir, podman, session}, {});
  }
};

TEST_F(TransferDirTest, MadeWithItsParentsAndGivenToTheTransferUser) {
  auto [volume, err] = Prepare("sess-1", true);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(volume, "-v /opt/morvane/filetransfer/sess-1:/home/.morvane/Downloads:z ");
  auto st = StatOf(kTransferDir / "sess-1");
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0754u) << "0776 under the umask";

  // One that is there already is given to the transfer user as it is.
  fs::create_directories(kTransferDir / "sess-2");
  ASSERT_EQ(::chown((kTransferDir / "sess-2").c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_FALSE(Prepare("sess-2").err);
  EXPECT_EQ(StatOf(kTransferDir / "sess-2").st_uid, 0u);
  EXPECT_EQ(StatOf(kTransferDir / "sess-2").st_gid, 0u);
}

// Whatever a container or another session put in the session directory's place is left alone,
// and the launch fails.
TEST_F(TransferDirTest, NothingInTheSessionDirectorysPlaceIsFollowed) {
  fs::create_directories(kOutside / "theirs");
  fs::create_directories(kTransferDir / "other-session");
  for (const auto& dir : {kOutside / "theirs", kTransferDir / "other-session"}) {
    ASSERT_EQ(::chown(dir.c_str(), kOtherUid, kOtherGid), 0);
  }
  fs::create_directory_symlink(kOutside / "theirs", kTransferDir / "out-link");
  fs::create_directory_symlink("other-session", kTransferDir / "in-link");
  fs::create_symlink(kOutside / "new", kTransferDir / "dangling");
  std::ofstream(kTransferDir / "a-file") << "x";
  struct Case {
    std::string session;
    std::string err;
  };
  const Case cases[] = {
      {"out-link", "open out-link: a symbolic link is on the way"},
      {"in-link", "open in-link: a symbolic link is on the way"},
      {"dangling", "open dangling: a symbolic link is on the way"},
      {"a-file", "open a-file: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    LogRecorder::Get().Clear();
    auto [volume, err] = Prepare(c.session);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(volume, "");
    EXPECT_TRUE(LogRecorder::Get().Contains("failed to create Directory(/opt/morvane/filetransfer/" + c.session + "):" + c.err));
  }
  for (const auto& dir : {kOutside / "theirs", kTransferDir / "other-session"}) {
    EXPECT_EQ(StatOf(dir).st_uid, kOtherUid) << dir;
    EXPECT_EQ(StatOf(dir).st_gid, kOtherGid) << dir;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(kOutside / "new")));
  EXPECT_TRUE(S_ISLNK(StatOf(kTransferDir / "out-link").st_mode));
}

}  // namespace
