// Files that the container saves in its download directory, offered and sent to the server.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "transfer_fixture.hpp"

namespace {

class FilesOut : public FileTransferTest {};

TEST_F(FilesOut, AFileWrittenInPiecesIsOfferedOnceAndSentInParts) {
  Connect();
  WatchedSession session(server, client, files, "web-1", "sess-1");
  ASSERT_TRUE(session.Watching());
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> partSizes;  // the last part is the one marked last
    std::uint32_t totalParts;
  };
  // Four cases show the rule for TotalParts: size / part size + 1 by integer division. 1 byte
  // gives 1, p gives 2, 5p/2 gives 3 and 48p gives 49.
  const std::size_t p = kPartSize;
  // large.bin is 48 full parts followed by an empty closing part, like one-part.bin. Each size in
  // partSizes is compared with the Data length of the part sent in that position.
  std::vector<std::size_t> fullParts(48, p);
  fullParts.push_back(0);
  const std::vector<Case> cases{
      {"one-byte.txt", 1, {1}, 1},
      {"one-part.bin", p, {p}, 2},
      {"two-and-a-half.bin", 5 * p / 2, {p, p, p / 2, 0}, 3},
      // Several MiB, a whole number of parts.
      {"large.bin", 48 * p, fullParts, 49},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeding with the size gives each case different bytes. Otherwise every case would use the
    // default seed 7.
    auto content = RandomContent(c.size, static_cast<unsigned>(c.size));
    // WriteInPieces writes four pieces with 30 ms pauses, well inside the 500 ms trigger delay, so
    // the watcher sees one burst rather than four files.
    WriteInPieces(session.Dir() / c.name, content);
    auto offer = session.NextOffer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Version, proto::CarrierVersion);
    EXPECT_EQ(offer->ID, "web-1");
    EXPECT_EQ(offer->Filename, (session.Dir() / c.name).string());
    EXPECT_EQ(offer->Filesize, static_cast<std::int64_t>(c.size));
    EXPECT_EQ(offer->Hash, Sha256Of(content));
    EXPECT_EQ(offer->ErrorMsg, "");
    // Waiting 1200 ms, more than twice the trigger delay, gives any second offer caused by a later
    // piece time to arrive.
    EXPECT_FALSE(session.NextOffer(1200ms)) << "a burst of writes is offered once";

    auto got = devserver::Download(server, *offer, "dl-" + c.name);
    ASSERT_TRUE(got.complete);
    for (std::size_t i = 0; i < got.parts.size(); ++i) {
      const auto& part = got.parts[i];
      // Part numbers count from 1, so the part at index i carries i + 1.
      EXPECT_EQ(part.PartNumber, i + 1);
      EXPECT_EQ(part.TotalParts, c.totalParts);
      // Only the final part sent is flagged, even when it carries no data.
      EXPECT_EQ(part.LastMessage, i + 1 == got.parts.size());
      EXPECT_EQ(part.Filesize, static_cast<std::int64_t>(c.size));
      EXPECT_EQ(part.Filename, offer->Filename);
      // The client ID is the name that Params() passes to RelayClientParams when the fixture
      // connects.
      EXPECT_EQ(part.ClientID, "carrier-3");
      EXPECT_EQ(part.ClientSecret, "s3cret");
      EXPECT_EQ(part.ErrorMsg, "");
    }
    std::vector<std::size_t> sizes;
    for (const auto& part : got.parts) sizes.push_back(part.Data.size());
    EXPECT_EQ(sizes, c.partSizes);
    // This is a byte-for-byte comparison of the reassembled download against what was written.
    EXPECT_TRUE(got.content == content);
  }
}

TEST_F(FilesOut, APartFileRenamedIsOfferedOnceUnderItsFinalName) {
  Connect();
  WatchedSession session(server, client, files, "web-2", "sess-2");
  ASSERT_TRUE(session.Watching());
  auto content = RandomContent(3 * kPartSize);
  // Six pieces of 3p/6 + 1 bytes each, with 200 ms pauses, take about 1.2 s overall, but no single
  // pause reaches the 500 ms delay. So the .part name is never quiet long enough to be offered.
  WriteInPieces(session.Dir() / "report.pdf.part", content, 6, 200ms);
  fs::rename(session.Dir() / "report.pdf.part", session.Dir() / "report.pdf");
  auto offer = session.NextOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Filename, (session.Dir() / "report.pdf").string());
  EXPECT_EQ(offer->Hash, Sha256Of(content));
  // Nothing else may follow within 1 s: neither the .part name nor a second offer of report.pdf.
  EXPECT_FALSE(session.NextOffer(1s));
}

TEST_F(FilesOut, FilesFromTheServerAndInSubdirectoriesAreNotOffered) {
  Connect();
  WatchedSession session(server, client, files, "web-3", "sess-3");
  ASSERT_TRUE(session.Watching());
  auto content = RandomContent(2 * kPartSize + 5);
  auto parts = devserver::UploadParts(content, kPartSize, "from-server.bin");
  // The upload names the file relative to the transfer directory, under this session's directory
  // sess-3.
  proto::CarrierFileUploadRequest request{proto::CarrierVersion, "web-3", "sess-3/from-server.bin",
                                          static_cast<std::int64_t>(content.size()), Sha256Of(content), "up-1", ""};
  // The agent closing the connection marks the upload as finished on the server's side.
  ASSERT_TRUE(devserver::Upload(server, request, parts).agentClosed);
  // The upload must have landed in the watched directory before the test checks that it is not
  // offered back.
  ASSERT_EQ(ReadBytes(session.Dir() / "from-server.bin"), content);
  fs::create_directory(session.Dir() / "sub");
  WriteInPieces(session.Dir() / "sub" / "nested.txt", content);
  // A 2 s wait, four times the trigger delay, covers both the uploaded file and the nested one.
  EXPECT_FALSE(session.NextOffer(2s));
  EXPECT_TRUE(LogRecorder::Get().Contains("File already exists on server"));
}

// What a hostile container leaves in its download directory: nothing of it is offered, and a
// plain file written after it still is.
TEST_F(FilesOut, OnlyRegularFilesOfOneLinkAreOffered) {
  Connect();
  WatchedSession session(server, client, files, "web-4", "sess-4");
  ASSERT_TRUE(session.Watching());
  const fs::path dir = session.Dir();
  struct Case {
    std::string what;
    std::function<void()> plant;
    // This is a substring that must appear in the log once the entry is planted.
    std::string logged;
  };
  const std::vector<Case> cases{
      {"a symbolic link to a file outside", [&] { fs::create_symlink(kOutside / "secret", dir / "link"); },
       "link is not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0); }, "fifo is not a regular file"},
      {"a device node", [&] { ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); },
       "null is not a regular file"},
      {"a hard link to a file outside", [&] { fs::create_hard_link(kOutside / "secret", dir / "hard"); },
       "hard has 2 links"},
      {"an empty file", [&] { std::ofstream(dir / "empty"); }, "Empty file " + (dir / "empty").string() + " size 0"},
      {"a file of the size limit",
       [&] {
         std::ofstream(dir / "limit").close();
         // resize_file makes the file exactly kMaxFile bytes, 4194304. A file equal to the limit
         // is therefore refused as too large.
         fs::resize_file(dir / "limit", kMaxFile);
       },
       "File " + (dir / "limit").string() + " too large: 4194304 bytes"},
      {"a file deleted before its delay ran out",
       [&] {
         std::ofstream(dir / "gone") << "short-lived";
         // Removing the file before the trigger delay runs out leaves the watcher to fail when it
         // opens it.
         fs::remove(dir / "gone");
       },
       "Error opening file " + (dir / "gone").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    // The cases run in turn on one session, so each one also checks that the previous entries did
    // not stop the watcher.
    EXPECT_FALSE(session.NextOffer(1200ms));
    EXPECT_TRUE(LogRecorder::Get().WaitFor(c.logged, 2s)) << LogRecorder::Get().All();
  }
  // A plain file written after all hostile entries must still be offered, so none of them ended
  // the watch.
  std::ofstream(dir / "plain.txt") << "still heard";
  auto offer = session.NextOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Filename, (dir / "plain.txt").string());
  // The secret outside must keep its content after the symlink, hard-link and other cases.
  EXPECT_EQ(ReadText(kOutside / "secret"), kSecret);
}

// The server names the file to send; only regular files inside the transfer directory go.
TEST_F(FilesOut, ADownloadOfAnythingElseSendsNothing) {
  Connect();
  // No session watches this directory; the entries are planted straight into it, and the server
  // asks for them by name.
  const fs::path dir = kTransferDir / "sess-5";
  PlantHostileEntries(dir);
  // Links that stay inside the directory, such as in-link and in-linkdir, are refused too, as are
  // a relative name and a missing file.
  const std::vector<std::string> names{
      (kOutside / "secret").string(),
      kTransferDir.string() + "/../outside/secret",
      (dir / "link").string(),
      (dir / "linkdir" / "secret").string(),
      (dir / "hard").string(),
      (dir / "fifo").string(),
      (dir / "in-link").string(),
      (dir / "in-linkdir" / "file").string(),
      "sess-5/relative",
      (dir / "missing").string(),
  };
  // The counter gives each download its own transfer ID.
  int n = 0;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The request carries size 0 and an empty hash, since only the name is under test.
    proto::CarrierFileDownloadRequest offer{proto::CarrierVersion, "web-5", name, 0, "", ""};
    auto got = devserver::Download(server, offer, "dl-" + std::to_string(++n));
    EXPECT_TRUE(got.parts.empty());
    EXPECT_FALSE(got.complete);
  }
  // At least one of the names must have been turned away with this log message.
  EXPECT_TRUE(LogRecorder::Get().Contains("not inside the transfer directory"));
}

// A file that changes after it was offered, or while it is read, goes with an error in its
// last part: the server never gets bytes that do not match the offered digest.
TEST_F(FilesOut, AFileChangedAfterItsOfferIsReportedAsFailed) {
  // Long enough that the change is sent before it is offered again.
  triggerDelayMs = 1500;
  // Connect must come after the triggerDelayMs assignment, because Params() reads the field when
  // the client is built.
  Connect();
  WatchedSession session(server, client, files, "web-6", "sess-6");
  ASSERT_TRUE(session.Watching());
  struct Case {
    std::string name;
    std::size_t size;
    std::function<void(const fs::path&)> change;
  };
  // The file keeps its size and changes only its first byte; the ~ guarantees the new byte differs
  // from the old.
  auto flipFirstByte = [](const fs::path& f) {
    std::fstream file(f, std::ios::in | std::ios::out | std::ios::binary);
    char first = static_cast<char>(file.get());
    // get() advanced the stream position, so the write must seek back to offset 0.
    file.seekp(0);
    file.put(static_cast<char>(~first));
  };
  const std::vector<Case> cases{
      {"rewritten-small.bin", 1000, flipFirstByte},
      {"rewritten-large.bin", 3 * kPartSize, flipFirstByte},
      {"grown.bin", 3 * kPartSize, [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"shrunk.bin", 3 * kPartSize, [](const fs::path& f) { fs::resize_file(f, kPartSize); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = RandomContent(c.size);
    // The content is written in a single piece, so exactly one offer precedes the change.
    WriteInPieces(session.Dir() / c.name, content, 1);
    auto offer = session.NextOffer();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->Hash, Sha256Of(content));
    // The change falls between the offer and the download, so the sent bytes would not match the
    // offered hash.
    c.change(session.Dir() / c.name);
    auto got = devserver::Download(server, *offer, "dl-" + c.name);
    ASSERT_TRUE(got.complete);
    EXPECT_NE(got.parts.back().ErrorMsg, "");
    // The last part carries the error and no data, so no mismatching bytes reach the server.
    EXPECT_TRUE(got.parts.back().Data.empty());
    // The change itself is offered again.
    EXPECT_TRUE(session.NextOffer());
  }
}

TEST_F(FilesOut, TheWatchEndsWithinThreeSecondsOfTheRelay) {
  Connect();
  // The count is taken before the session, so the session's own watch can be told apart.
  int watches = InotifyWatchCount();
  WatchedSession session(server, client, files, "web-7", "sess-7");
  ASSERT_TRUE(session.Watching());
  EXPECT_EQ(InotifyWatchCount(), watches + 1);
  auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(session.EndRelay(3500ms));
  // The elapsed time is measured from just before the relay is closed, bounding how long the
  // watcher takes to stop.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, 3500ms);
  // The session's inotify watch must be gone once the notifier exits.
  EXPECT_EQ(InotifyWatchCount(), watches);
  EXPECT_TRUE(LogRecorder::Get().Contains("Exiting notifier for session sess-7"));
  std::ofstream(session.Dir() / "late.txt") << "after the session";
  // A file written after the session ended must not be offered.
  EXPECT_FALSE(session.NextOffer(1s));
}

TEST_F(FilesOut, AMissingSessionDirectoryIsMadeForTheTransferUser) {
  Connect();
  WatchedSession session(server, client, files, "web-8", "sess-8");
  ASSERT_TRUE(session.Watching());
  // SetUp creates only the transfer directory, so the notifier has to make sess-8 itself.
  struct stat st {};
  ASSERT_EQ(::stat(session.Dir().c_str(), &st), 0);
  // Masking with 07777 also keeps the setuid, setgid and sticky bits, so any of them would fail
  // the check.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The owner comes from the owner callback that SetUp registers, 4321:8765.
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kTransferUid));
  EXPECT_EQ(st.st_gid, static_cast<gid_t>(kTransferGid));
}

}  // namespace
