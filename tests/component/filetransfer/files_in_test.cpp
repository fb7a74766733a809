// Files that the server sends into session directories, and its deletions there.
#include <sys/mount.h>
#include <sys/stat.h>

#include "transfer_fixture.hpp"

namespace {

class FilesIn : public FileTransferTest {
 protected:
  static proto::CarrierFileUploadRequest Request(const std::string& filename, std::span<const std::uint8_t> content,
                                                 const std::string& uploadID) {
    // The request carries the protocol version, the transfer id "web-9", the name, the byte count
    // and the SHA-256 of the whole content, which the agent checks after the last part.
    return {proto::CarrierVersion, "web-9", filename, static_cast<std::int64_t>(content.size()), Sha256Of(content),
            uploadID, ""};
  }

  devserver::UploadOutcome Send(const std::string& filename, std::span<const std::uint8_t> content,
                                std::vector<proto::CarrierFileUpload> parts = {},
                                devserver::UploadEnd end = devserver::UploadEnd::WaitForAgent) {
    // With no parts given, the content is split into kPartSize pieces. Tests that pass parts
    // tamper with them instead.
    if (parts.empty()) parts = devserver::UploadParts(content, kPartSize, filename);
    // Each Send takes the next upload id, so a test's first Send uses "up-1", as the response
    // check below expects.
    return devserver::Upload(server, Request(filename, content, "up-" + std::to_string(++uploads_)), parts, end);
  }

  int uploads_ = 0;
};

TEST_F(FilesIn, TheAgentStatesItsLimitsAndStoresTheFile) {
  Connect();
  auto content = RandomContent(3 * 1024 * 1024 + 17);
  auto outcome = Send("sess-1/large.bin", content);
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(*outcome.response, (proto::CarrierFileUploadResponse{proto::CarrierVersion, "web-9", "carrier-3", "s3cret",
                                                                  "up-1", kPartSize, kMaxFile, 500}));
  EXPECT_TRUE(outcome.agentClosed);
  // 3 MiB + 17 bytes is 48 full 65536-byte parts plus a 17-byte last part, so a short final part
  // is covered too.
  EXPECT_TRUE(ReadBytes(kTransferDir / "sess-1/large.bin") == content);
  EXPECT_EQ(fs::status(kTransferDir / "sess-1/large.bin").permissions(), fs::perms(0644)) << "0664 under the umask";
  EXPECT_TRUE(LogRecorder::Get().Contains("Upload web-9 finished."));
  EXPECT_FALSE(LogRecorder::Get().Contains("File hash does not match"));
  // The session directory was missing: made for the transfer user.
  struct stat st {};
  ASSERT_EQ(::stat((kTransferDir / "sess-1").c_str(), &st), 0);
  // The session directory did not exist before the upload. The agent made it with mode 0750, owned
  // by the transfer user and group.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kTransferUid));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kTransferGid));
}

TEST_F(FilesIn, NamesAreCleanedAndKeptInsideTheTransferDirectory) {
  Connect();
  struct Case {
    std::string filename;
    fs::path stored;  // relative to the transfer directory
  };
  // The characters ?*|<>"'% each become '-', and trailing ".." becomes one '-'. The "." and ".."
  // segments that stay inside collapse, and a newline is kept. An absolute name loses its root and
  // lands under the transfer directory at the same path.
  const std::vector<Case> cases{
      {"sess-1/q?u*e|s<t>i\"o'n%.txt", "sess-1/q-u-e-s-t-i-o-n-.txt"},
      {"sess-1/ends..", "sess-1/ends-"},
      {"sess-1/../sess-1/./back.txt", "sess-1/back.txt"},
      {"sess-1/line\nbreak", "sess-1/line\nbreak"},
      // Absolute names are joined to the transfer directory like any other.
      {(kOutside / "absolute").string(), fs::path("opt/morvane/outside/absolute")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    auto content = RandomContent(100);
    ASSERT_TRUE(Send(c.filename, content).agentClosed);
    EXPECT_TRUE(ReadBytes(kTransferDir / c.stored) == content);
  }
  // The absolute name wrote nothing at its real location.
  EXPECT_FALSE(fs::exists(kOutside / "absolute"));
}

// What the server names and what the container plants must not lead a write outside.
TEST_F(FilesIn, NothingOutsideTheTransferDirectoryIsWritten) {
  Connect();
  const fs::path session = kTransferDir / "sess-2";
  // The names below refer to entries planted here: symbolic links leading out of and within the
  // session, a hard link and a FIFO.
  PlantHostileEntries(session);
  struct Case {
    std::string filename;
    std::string logged;
  };
  // The explicit length of 35 keeps the embedded NUL, which a plain literal would end at.
  const std::vector<Case> cases{
      {"../outside/secret", "leads out of the transfer directory"},
      {"sess-2/../../outside/secret", "leads out of the transfer directory"},
      {std::string("sess-2/nul\0/../../../outside/secret", 35), "holds a NUL byte"},
      {"sess-2/link", "link is not a regular file"},
      {"sess-2/linkdir/secret", "a symbolic link is on the way"},
      {"sess-2/linkdir/new-file", "a symbolic link is on the way"},
      {"sess-2/hard", "hard has 2 links"},
      {"sess-2/fifo", "fifo is not a regular file"},
      {".", "names no file"},
      // Links that stay inside the session directory are refused all the same.
      {"sess-2/in-link", "in-link is not a regular file"},
      {"sess-2/in-linkdir/file", "open sess-2/in-linkdir: a symbolic link is on the way"},
      {"sess-2/in-linkdir/new-file", "open sess-2/in-linkdir: a symbolic link is on the way"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    // Three parts means refused transfers still have data arriving after the refusal.
    auto content = RandomContent(3 * kPartSize);
    auto outcome = Send(c.filename, content);
    EXPECT_TRUE(outcome.agentClosed);
    EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << LogRecorder::Get().All();
  }
  EXPECT_EQ(ReadText(kOutside / "secret"), kSecret);
  ExpectInsideUntouched(session);
  // The FIFO is still a FIFO, so the refused upload neither replaced nor wrote through it.
  EXPECT_EQ(fs::status(session / "fifo").type(), fs::file_type::fifo);
  std::vector<fs::path> outside;
  for (const auto& entry : fs::directory_iterator(kOutside)) outside.push_back(entry.path().filename());
  EXPECT_EQ(outside, std::vector<fs::path>{"secret"});
}

TEST_F(FilesIn, TheFirstPartEmptiesAnExistingFile) {
  Connect();
  fs::create_directories(kTransferDir / "sess-3");
  // The old file is 10000 bytes and the new content 10. Ending at 10 bytes shows the file was
  // truncated, not overwritten in place.
  std::ofstream(kTransferDir / "sess-3/old.txt") << std::string(10000, 'o');
  auto content = RandomContent(10);
  ASSERT_TRUE(Send("sess-3/old.txt", content).agentClosed);
  EXPECT_TRUE(ReadBytes(kTransferDir / "sess-3/old.txt") == content);
}

// How a transfer ends when the parts are not what they should be; what was written stays.
TEST_F(FilesIn, BrokenTransfersEndWithTheirReason) {
  Connect();
  auto content = RandomContent(3 * kPartSize);
  auto good = devserver::UploadParts(content, kPartSize, "f");
  struct Case {
    std::string what;
    std::function<std::vector<proto::CarrierFileUpload>()> parts;
    std::string logged;
    std::size_t stored;  // bytes on disk afterwards
  };
  // Stored is the file size after the transfer fails. Parts written before the failure stay on
  // disk.
  const std::vector<Case> cases{
      {"a wrong digest",
       [&] {
         auto parts = good;
         // Flipping one bit in part 2 passes every per-part check. All three parts are written and
         // only the final digest comparison fails.
         parts[1].Data[0] ^= 1;
         return parts;
       },
       "File hash does not match!", content.size()},
      {"parts out of order",
       [&] {
         auto parts = good;
         // The agent stops when part 3 arrives in place of part 2, leaving only part 1.
         std::swap(parts[1], parts[2]);
         return parts;
       },
       "Upload of " + (kTransferDir / "sess-4/f").string() + " out of order: got part number 3, expected 2", kPartSize},
      {"a part larger than the agent takes",
       [&] {
         auto parts = good;
         // Part 2 grows to 65537 bytes, one over the limit, and is refused, so only part 1 stays.
         parts[1].Data.resize(kPartSize + 1);
         return parts;
       },
       "too large: 65537 bytes. Maximum part size: 65536 bytes.", kPartSize},
      {"more than the file size limit",
       [&] {
         std::vector<proto::CarrierFileUpload> parts;
         // 4194304 / 65536 + 1 is 65 full parts. The first 64 fill the limit exactly, and the 65th
         // is refused.
         for (std::uint32_t n = 1; n <= kMaxFile / kPartSize + 1; ++n) {
           parts.push_back({proto::CarrierVersion, n, 0, false, 0, "", "f", std::vector<std::uint8_t>(kPartSize, 1)});
         }
         return parts;
       },
       "too large: more than 4194304 bytes", static_cast<std::size_t>(kMaxFile)},
      {"an error in the last part",
       [&] {
         auto parts = good;
         // All three parts land before the error in the last one is reported.
         parts.back().ErrorMsg = "the user went away";
         return parts;
       },
       "Download failed: the user went away", content.size()},
      {"another version",
       [&] {
         auto parts = good;
         parts[1].Version = 7;
         return parts;
       },
       "Failed to decode file upload request: unsupported protocol version 7", kPartSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the log keeps a message from an earlier case from matching this one.
    LogRecorder::Get().Clear();
    // Every case reuses the same name, and the first part empties the file, so the size checked
    // afterwards reflects only this case.
    auto outcome = Send("sess-4/f", content, c.parts());
    EXPECT_TRUE(outcome.agentClosed);
    EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << LogRecorder::Get().All();
    EXPECT_EQ(fs::file_size(kTransferDir / "sess-4/f"), c.stored);
  }
}

TEST_F(FilesIn, AServerThatGoesAwayOrSendsSomethingElseEndsTheTransfer) {
  Connect();
  auto content = RandomContent(3 * kPartSize);
  auto parts = devserver::UploadParts(content, kPartSize, "f");
  // Two parts are sent before the connection drops, so exactly two parts' worth of bytes remain.
  parts.resize(2);
  EXPECT_TRUE(Send("sess-5/dropped", content, parts, devserver::UploadEnd::Drop).agentClosed);
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Failed to receive file upload request"));
  EXPECT_EQ(fs::file_size(kTransferDir / "sess-5/dropped"), static_cast<std::uintmax_t>(2 * kPartSize));

  auto payload = devserver::Encode(proto::CarrierKioskPasswordResponse{});
  auto request = Request("sess-5/odd", content, "up-odd");
  // A kiosk password response frame comes where upload parts should. The log names it with its
  // number 21.
  auto outcome = devserver::Upload(server, request, {}, devserver::UploadEnd::WaitForAgent,
                                   {proto::ControlFrame(proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, payload)});
  EXPECT_TRUE(outcome.agentClosed);
  EXPECT_TRUE(LogRecorder::Get().Contains(
      "Received unexpected message MSG_CARRIER_KIOSK_PASSWORD_RESPONSE[21] while waiting for file transfer request"));
}

// A full file system: the write fails, the transfer goes on to its end and the digest check says so.
TEST_F(FilesIn, AFullDiskIsLoggedAndTheTransferEnds) {
  Connect();
  const fs::path session = kTransferDir / "sess-full";
  fs::create_directories(session);
  // A 128 KiB tmpfs over the session directory cannot hold the 512 KiB upload. Mounting needs
  // privilege, and a failure prints errno.
  ASSERT_EQ(::mount("full", session.c_str(), "tmpfs", 0, "size=128k"), 0) << std::strerror(errno);
  struct Unmount {
    const fs::path& at;
    // Detaching at scope exit returns the plain directory to later tests, even when an assertion
    // ends the test early.
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{session};
  auto content = RandomContent(8 * kPartSize);
  EXPECT_TRUE(Send("sess-full/big.bin", content).agentClosed);
  EXPECT_TRUE(LogRecorder::Get().Contains("No space left on device")) << LogRecorder::Get().All();
  // The transfer keeps going past the failed write and ends on the digest mismatch.
  EXPECT_TRUE(LogRecorder::Get().Contains("File hash does not match!"));
  EXPECT_LT(fs::file_size(session / "big.bin"), content.size());
}

TEST_F(FilesIn, WithTransfersOffTheServerIsToldAndNothingIsOpened) {
  Connect("");
  auto content = RandomContent(10);
  // The agent answers the upload request with a generic error, which names transfers as disabled.
  ASSERT_TRUE(server.SendControl(proto::MSG_CARRIER_FILE_UPLOAD_REQUEST, devserver::Encode(Request("sess/x", content, "up-off"))));
  auto error = devserver::NextControlRecord<proto::CarrierGenericError>(server, proto::MSG_CARRIER_GENERIC_ERROR);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, (proto::CarrierGenericError{proto::CarrierVersion, "Carrier file transfer is disabled"}));
  ASSERT_TRUE(server.SendControl(proto::MSG_CARRIER_FILE_DELETE_REQUEST,
                                 devserver::Encode(proto::CarrierFileDeleteRequest{proto::CarrierVersion, "web-9", "sess/x"})));
  EXPECT_TRUE(LogRecorder::Get().WaitFor("processCarrierFileDeleteRequest filename sess/x"));
  // Within 500 ms nothing appears on the upload's data channel, and no second error frame follows
  // the delete request.
  EXPECT_FALSE(server.Data("fileupload/web-9/up-off", 500ms));
  EXPECT_FALSE(devserver::NextControlFrame(server, proto::MSG_CARRIER_GENERIC_ERROR, 500ms));
}

TEST_F(FilesIn, DeletionsStayInsideTheTransferDirectory) {
  Connect();
  const fs::path session = kTransferDir / "sess-6";
  PlantHostileEntries(session);
  fs::create_directories(session / "empty-dir");
  fs::create_directories(session / "full-dir");
  std::ofstream(session / "full-dir/keep") << "kept";
  std::ofstream(session / "doomed.txt") << "bye";
  struct Case {
    std::string filename;
    fs::path gone;       // none: nothing is removed
    std::string logged;  // why not
  };
  // A symbolic link is itself removed, not its target, and a non-empty directory is refused. Names
  // that climb out are refused before any open.
  const std::vector<Case> cases{
      {"sess-6/doomed.txt", session / "doomed.txt", ""},
      {"sess-6/empty-dir", session / "empty-dir", ""},
      {"sess-6/full-dir", "", "remove sess-6/full-dir: Directory not empty"},
      {"sess-6/link", session / "link", ""},
      {"sess-6/linkdir/secret", "", "open sess-6/linkdir: a symbolic link is on the way"},
      {"sess-6/in-linkdir/file", "", "open sess-6/in-linkdir: a symbolic link is on the way"},
      {"../outside/secret", "", "Refusing to delete ../outside/secret"},
      {"sess-6/../../outside/secret", "", "Refusing to delete sess-6/../../outside/secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    LogRecorder::Get().Clear();
    ASSERT_TRUE(server.SendControl(proto::MSG_CARRIER_FILE_DELETE_REQUEST,
                                   devserver::Encode(proto::CarrierFileDeleteRequest{proto::CarrierVersion, "web-9", c.filename})));
    if (c.gone.empty()) {
      EXPECT_TRUE(LogRecorder::Get().WaitFor(c.logged)) << LogRecorder::Get().All();
    } else {
      // symlink_status does not follow links, so a removed link counts as gone even though its
      // target still exists.
      EXPECT_TRUE(Eventually([&] { return !fs::exists(fs::symlink_status(c.gone)); }));
    }
  }
  EXPECT_EQ(ReadText(kOutside / "secret"), kSecret);
  ExpectInsideUntouched(session);
  EXPECT_TRUE(fs::exists(session / "full-dir/keep"));
}

}  // namespace
