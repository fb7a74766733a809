/*
 * Component tests of the agent's upgrade transfer. A dev agent server drives an upload-request
 * handler over the control connection. Every test starts one or two agents through StartAgent. The
 * server then sends an upgrade request and file-upload parts, and the test checks the response,
 * the status reports (consumed in order by NextStatus), the files under the incoming directory,
 * the recorded log and the finished flag that the settings' callback sets in place of exiting.
 * LoadUpgradeConfig rewrites the configuration before the settings are read, and TearDown closes
 * every agent that StartAgent added.
 */
#include "extender/upgrade_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "component/extender/log_recorder.hpp"
#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "rpm_world.hpp"
#include "support/agent/agent_server.hpp"
#include "support/busy_pool.hpp"
#include "support/private_opt.hpp"
#include "support/run_sync.hpp"
#include "support/server_frames.hpp"
#include "upgrade/extract_rpm.hpp"
#include "upgrade_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = extender_protocol;
using namespace std::chrono_literals;

// Where the agent stores and unpacks uploads; the tests judge every outcome by what exists under
// it.
const fs::path kIncomingDir = upgrade::kIncomingDirectory;
// Default service for StartAgent and Send; the second-upgrade test adds another service beside it.
const std::string kService = "extender-service";

// A registered agent whose control loop serves upgrades with the test's settings.
class UpgradeTransferTest : public RpmWorldSuite {
 protected:
  // Order matters: the install tree must exist before the configuration is written into it. The
  // empty configuration undoes any settings a previous test left. Clearing the recorder makes
  // Contains and ThreadOf see only this test's lines.
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
    LoadUpgradeConfig("");
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
  }

  // A control loop that never ends fails the test here after 10s instead of hanging it, since each
  // future is tied to one client's Run.
  void TearDown() override {
    for (auto& agent : agents_) {
      devserver::RunSync(agent.client->Close());
      EXPECT_EQ(agent.running.wait_for(10s), std::future_status::ready) << "a control loop did not end";
    }
  }

  // An agent of the service, its control loop serving upgrades with the test's settings.
  void StartAgent(std::chrono::steady_clock::duration deadline = 30s, const std::string& service = kService,
                  std::chrono::steady_clock::duration finalReportLimit = 5s) {
    // deadline bounds a stalled upload (the stall test uses 1s). finalReportLimit bounds the last
    // report's write (the exit test uses 1s). finished stands in for the process exit on success.
    extender::UpgradeTransferSettings settings;
    settings.deadline = deadline;
    settings.finalReportLimit = finalReportLimit;
    settings.finished = [this] { finished_ = true; };
    // Registered before the client starts running, so the first upload request already finds a
    // handler built from these settings.
    extender::RegisterHandler(proto::MSG_UPGRADE_UPLOAD_REQUEST, extender::UpgradeDispatchEntry(settings));
    extender::ClientParameters params;
    params.BaseURL = server_.ServiceURL(service);
    params.Protocol = service;
    params.TrustAnchorCertificate = server_.CaPem();
    params.ClientID = devserver::kClientID;
    params.ClientSecret = devserver::kClientSecret;
    params.MaxBufferSize = 4096;
    auto [made, err] = devserver::RunSync(extender::NewClient(params));
    ASSERT_FALSE(err) << err.Message();
    // Run is spawned on the shared io context; the future turns ready only when that control loop
    // returns, which TearDown and the stall test wait for.
    agents_.push_back({made, boost::asio::co_spawn(net::Io(), made->Run(), boost::asio::use_future)});
    // client_ stays the first agent's client, even when a second agent is started; the exit test
    // writes through it.
    if (!client_) client_ = made;
  }

  // The next status report's text and upgrade status, or "(none)".
  std::pair<std::string, std::string> NextStatus() {
    // Waits for one report more than already consumed. Example: after two calls, seenStatuses_ is
    // 2, so the third call waits for three reports and returns Statuses()[2]. If none comes, the
    // "(none)" pair makes the comparison fail with a readable value.
    if (!server_.WaitStatuses(seenStatuses_ + 1)) return {"(none)", ""};
    auto status = server_.Statuses()[seenStatuses_++];
    return {status.request.Status, status.request.StatusDetails.UpgradeStatus};
  }

  // A package of `text` under the test's temporary tree.
  std::string FakePackage(const std::string& text) {
    // Always the same path, so a second call overwrites the first package.
    fs::path path = tree_ / "Morvane-Zirovize-37.0.0-1.rpm";
    WriteWholeFile(path, text);
    return path.string();
  }

  // Sends only on kService; tests that target another service call server_.SendControl directly.
  bool Send(std::uint8_t number, const std::vector<std::uint8_t>& payload) {
    return server_.SendControl(kService, number, payload);
  }
  // Encodes the record first, so a test can pass request or part structs as they are.
  template <class Record>
  bool Send(std::uint8_t number, const Record& record) {
    return Send(number, devserver::Encode(record));
  }

  struct Agent {
    std::shared_ptr<extender::Client> client;
    std::future<void> running;
  };

  devserver::AgentServer server_;
  TempTree tree_;
  std::vector<Agent> agents_;
  std::shared_ptr<extender::Client> client_;  // the first
  // Atomic because the finished callback runs on the agent's thread while the test thread polls
  // it.
  std::atomic<bool> finished_ = false;
  // Count of status reports NextStatus has consumed; it keeps growing across all cases of one
  // test.
  std::size_t seenStatuses_ = 0;
};

// A refused request must get a response carrying the refusal and an ABORTED report, and nothing
// may be stored under the incoming directory.
TEST_F(UpgradeTransferTest, RefusedRequestsAreAnsweredAndReportedWithoutReadingParts) {
  struct Case {
    const char* label;
    std::string config;
    std::function<void(proto::UpgradeUploadRequest&)> change;
    std::string refusal;
  };
  const std::string host = HostArch();
  // The third case enables both refusals and expects the architecture text, so that check wins
  // over the configuration. In the last case, 512ll << 20 is 536870912, and one more byte
  // (536870913) is the smallest size outside the range.
  const std::vector<Case> cases{
      {"another architecture", "", [](auto& r) { r.Arch = "sparc64"; },
       "Invalid CPU architecture sparc64, RPM for " + host + " required. Upgrade aborted."},
      {"upgrades disabled", "[remote_upgrades]\nallow_remote_upgrades = false\n", [](auto&) {},
       "Zirovize remote upgrades have been disabled by configuration file. Upgrade aborted."},
      {"disabled, and another architecture", "[remote_upgrades]\nallow_remote_upgrades = false\n",
       [](auto& r) { r.Arch = "sparc64"; },
       "Invalid CPU architecture sparc64, RPM for " + host + " required. Upgrade aborted."},
      {"larger than the agent takes", "", [](auto& r) { r.Filesize = (512ll << 20) + 1; },
       "Upgrade package size 536870913 is outside 0 to 536870912 bytes. Upgrade aborted."},
  };
  StartAgent();
  std::string package = FakePackage("package");
  // The configuration is reloaded per case, so an empty config entry restores the default after a
  // disabling case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LoadUpgradeConfig(c.config);
    auto request = devserver::AgentServer::UpgradeRequestFor(package, "refused");
    // A name that would forge a log line of its own.
    request.Filename += "\n[ERROR] forged";
    c.change(request);
    auto response = server_.RequestUpgrade(kService, request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Version, proto::StatusVersion);
    EXPECT_EQ(response->UploadID, "refused");
    EXPECT_EQ(response->Filename, request.Filename);
    EXPECT_EQ(response->ErrorMsg, c.refusal);
    EXPECT_EQ(NextStatus(), std::make_pair(c.refusal, std::string("ABORTED")));
    EXPECT_FALSE(fs::exists(kIncomingDir / request.Filename));
  }
  EXPECT_FALSE(LogRecorder::Get().Contains("\n[ERROR] forged"));
  EXPECT_TRUE(LogRecorder::Get().Contains("\\n[ERROR] forged"));
}

// One way an upload can end early. fileAfter is the stored file's expected content after the
// abort, and fileBefore is content placed there beforehand; "(none)" means no file in either.
struct Stop {
  const char* label;
  // Changes the request and sends what follows it.
  std::function<void(proto::UpgradeUploadRequest&)> change;
  std::function<std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>(
      std::vector<proto::UpgradeFileUpload>&)>
      frames;
  std::string status;
  std::string fileAfter;  // "(none)": no package file
  std::string fileBefore = "(none)";
};

// Encodes one upload part as the payload of a control frame.
std::vector<std::uint8_t> frameOf(const proto::UpgradeFileUpload& part) { return devserver::Encode(part); }

// Every stop must give its own abort text with an ABORTED status, leave the file as fileAfter
// says, and leave the control loop serving.
TEST_F(UpgradeTransferTest, EveryStopAbortsWithItsTextAndTheLoopReadsOn) {
  using Frames = std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>>;
  const std::uint8_t kPart = proto::MSG_UPGRADE_FILE_UPLOAD;
  // 10000 bytes in 4096-byte parts give 4096 + 4096 + 1808, so three parts. Stops that break the
  // second part therefore leave exactly the first 4096 bytes on disk.
  const std::string content(10000, 'p');  // three parts of 4096 bytes
  // In the appended case only parts[1] (4096 bytes) is sent after 8000 left-over bytes. That makes
  // 12096 against the 10000 announced, so the transfer aborts and the file is gone. In the "more
  // bytes" case, 5000 is passed once the second part brings the total to 8192.
  const std::vector<Stop> stops{
      {"a part of another upload", [](auto&) {},
       [&](auto& parts) {
         parts[1].UploadID = "another";
         return Frames{{kPart, frameOf(parts[0])}, {kPart, frameOf(parts[1])}};
       },
       "Invalid upload ID, upgrade aborted.", content.substr(0, 4096)},
      {"a dial in the middle", [](auto&) {},
       [&](auto& parts) {
         auto dial = devserver::Encode(proto::DialRequest{proto::DialVersion, "mid-upload", "tcp", "127.0.0.1:9"});
         return Frames{{kPart, frameOf(parts[0])}, {proto::MSG_DIAL, dial}};
       },
       "Unexpected protocol message, upload aborted.", content.substr(0, 4096)},
      {"the server cancels", [](auto&) {},
       [&](auto& parts) {
         parts[1].ErrorMsg = "cancelled by the operator";
         parts[1].Data.clear();
         return Frames{{kPart, frameOf(parts[0])}, {kPart, frameOf(parts[1])}};
       },
       "Cannot save file on remote server. Upgrade aborted.", content.substr(0, 4096)},
      {"an older protocol", [](auto&) {},
       [&](auto& parts) {
         parts[0].Version = 5;
         return Frames{{kPart, frameOf(parts[0])}};
       },
       "Unsupported extender protocol version 5. Zirovize too old to support remote upgrade.", "(none)"},
      {"an undecodable part", [](auto&) {}, [&](auto&) { return Frames{{kPart, {0, 0, 0, 6, 1}}}; },
       "Failed to decode message, upgrade aborted.", "(none)"},
      {"a digest that differs", [](auto& r) { r.Hash = std::string(64, '0'); },
       [&](auto& parts) {
         Frames frames;
         for (const auto& part : parts) frames.push_back({kPart, frameOf(part)});
         return frames;
       },
       "Corrupted file, upgrade aborted.", "(none)"},
      {"more bytes than announced", [](auto& r) { r.Filesize = 5000; },
       [&](auto& parts) {
         Frames frames;
         for (const auto& part : parts) frames.push_back({kPart, frameOf(part)});
         return frames;
       },
       "Upgrade file larger than announced, upgrade aborted.", "(none)"},
      // Without a first piece the pieces go after what an aborted transfer left: that counts too.
      {"appended to what an aborted transfer left", [](auto&) {},
       [&](auto& parts) { return Frames{{kPart, frameOf(parts[1])}}; },
       "Upgrade file larger than announced, upgrade aborted.", "(none)", std::string(8000, 'l')},
  };
  StartAgent();
  std::string package = FakePackage(content);
  const fs::path stored = kIncomingDir / fs::path(package).filename();
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.label);
    // The stored file is removed per stop, so the content one stop leaves behind never reaches the
    // next.
    fs::remove(stored);
    if (stop.fileBefore != "(none)") {
      fs::create_directories(kIncomingDir);
      WriteWholeFile(stored, stop.fileBefore);
    }
    auto request = devserver::AgentServer::UpgradeRequestFor(package, "upload-1");
    stop.change(request);
    auto response = server_.RequestUpgrade(kService, request);
    ASSERT_TRUE(response);
    // Every request is accepted; the aborts come only from the frames that follow.
    ASSERT_EQ(response->ErrorMsg, "");
    // The Uploading report always comes before the abort report, so it is consumed first.
    EXPECT_EQ(NextStatus().first, "Uploading " + request.Filename);
    auto parts = devserver::AgentServer::UpgradeParts(package, "upload-1", 4096);
    for (const auto& [number, payload] : stop.frames(parts)) ASSERT_TRUE(Send(number, payload));
    EXPECT_EQ(NextStatus(), std::make_pair(stop.status, std::string("ABORTED")));
    EXPECT_EQ(fs::exists(stored) ? ReadWholeFile(stored) : "(none)", stop.fileAfter);
  }
  // Nothing read during the uploads was served, and the loop serves requests again.
  EXPECT_FALSE(server_.Data("mid-upload", 0ms));
  // The dial sent in the middle of an upload was not served, yet a dial after all stops succeeds,
  // so the loop read on.
  EXPECT_TRUE(server_.Dial(kService, "after", "tcp", "127.0.0.1:9"));
  EXPECT_FALSE(finished_);
}

TEST_F(UpgradeTransferTest, SignedPackageIsStoredUnderItsBaseNameCheckedUnpackedAndReported) {
  StartAgent();
  auto package = world_->Build({}, Signing::Trusted);
  ASSERT_TRUE(package);
  auto request = devserver::AgentServer::UpgradeRequestFor(package->string(), "signed");
  // The ../../etc prefix must not move the file: it is stored only under its base name in the
  // incoming directory, as the checks below show.
  request.Filename = "../../etc/" + request.Filename;
  auto response = server_.RequestUpgrade(kService, request);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->ErrorMsg, "");
  for (const auto& part : devserver::AgentServer::UpgradeParts(package->string(), "signed", 4096)) {
    ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, part));
  }
  // On success the reports carry an empty upgrade status rather than ABORTED.
  EXPECT_EQ(NextStatus(), std::make_pair("Uploading " + request.Filename, std::string()));
  EXPECT_EQ(NextStatus(), std::make_pair(std::string("RPM extracted, upgrade files ready. Exiting app."),
                                         std::string()))
      << LogRecorder::Get().All();
  // The process would end right after the report.
  for (int i = 0; i < 1000 && !finished_; ++i) std::this_thread::sleep_for(10ms);
  // Polled for up to 1000 × 10ms, since finished is set after the last report.
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(fs::exists(kIncomingDir / package->filename()));
  EXPECT_FALSE(fs::exists(fs::path("/opt/morvane/etc") / package->filename()));
  EXPECT_EQ(ReadWholeFile(kIncomingDir / "opt/morvane-test/bin/tool"), "tool\n");
  EXPECT_TRUE(LogRecorder::Get().Contains("All parts received. Finishing file transfer."));
}

// A package that would pass every check, but not the one the server announced.
TEST_F(UpgradeTransferTest, GenuinePackageWithAnotherDigestIsDeletedUnopened) {
  StartAgent();
  auto package = world_->Build({}, Signing::Trusted);
  ASSERT_TRUE(package);
  auto request = devserver::AgentServer::UpgradeRequestFor(package->string(), "digest");
  // Changes the first hex digit of the digest: a '0' becomes '1', anything else becomes '0'. The
  // digest then differs by one character while the package stays genuine.
  request.Hash[0] = request.Hash[0] == '0' ? '1' : '0';
  ASSERT_EQ(server_.RequestUpgrade(kService, request)->ErrorMsg, "");
  for (const auto& part : devserver::AgentServer::UpgradeParts(package->string(), "digest", 4096)) {
    ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, part));
  }
  EXPECT_EQ(NextStatus().first, "Uploading " + request.Filename);
  EXPECT_EQ(NextStatus(), std::make_pair(std::string("Corrupted file, upgrade aborted."), std::string("ABORTED")));
  EXPECT_FALSE(fs::exists(kIncomingDir / package->filename()));
  EXPECT_FALSE(fs::exists(kIncomingDir / "opt"));
  // The integrity check never ran: the digest mismatch deletes the file before it is opened.
  EXPECT_FALSE(LogRecorder::Get().Contains("Verifying rpm package integrity"));
  EXPECT_FALSE(finished_);
}

// Two relay clients of one process, as two services or two HA instances have.
TEST_F(UpgradeTransferTest, SecondUpgradeWhileOneIsInProgressIsRefused) {
  // Two agents in one process share the single upgrade slot, so a request on the other service is
  // refused while the first upload is in progress.
  const std::string other = "rdp-proxy";
  StartAgent();
  StartAgent(30s, other);
  std::string package = FakePackage(std::string(10000, 'o'));
  auto first = devserver::AgentServer::UpgradeRequestFor(package, "first");
  ASSERT_EQ(server_.RequestUpgrade(kService, first)->ErrorMsg, "");
  EXPECT_EQ(NextStatus().first, "Uploading " + first.Filename);
  auto parts = devserver::AgentServer::UpgradeParts(package, "first", 4096);
  ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, parts[0]));

  const std::string busy = "Another upgrade is in progress. Upgrade aborted.";
  auto second = devserver::AgentServer::UpgradeRequestFor(package, "second");
  auto refused = server_.RequestUpgrade(other, second);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ErrorMsg, busy);
  EXPECT_EQ(NextStatus(), std::make_pair(busy, std::string("ABORTED")));

  // The first one's end frees the slot.
  parts[1].ErrorMsg = "cancelled by the operator";
  // An error message with no data cancels the first upload; that ends it and frees the slot for
  // the second request.
  parts[1].Data.clear();
  ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, parts[1]));
  EXPECT_EQ(NextStatus().first, "Cannot save file on remote server. Upgrade aborted.");
  // The 4096 bytes of parts[0] are all the file holds; the refused second request did not write.
  EXPECT_EQ(ReadWholeFile(kIncomingDir / first.Filename), std::string(4096, 'o')) << "only the first one wrote";
  ASSERT_EQ(server_.RequestUpgrade(other, second)->ErrorMsg, "");
  EXPECT_EQ(NextStatus().first, "Uploading " + second.Filename);
  // The second upload is cancelled on its own service's connection, so that agent's loop reports
  // the abort.
  auto cancel = devserver::AgentServer::UpgradeParts(package, "second", 4096)[0];
  cancel.ErrorMsg = "cancelled by the operator";
  ASSERT_TRUE(server_.SendControl(other, proto::MSG_UPGRADE_FILE_UPLOAD, devserver::Encode(cancel)));
  EXPECT_EQ(NextStatus().first, "Cannot save file on remote server. Upgrade aborted.");
}

// Hashing, checking and unpacking a package of up to 512 MiB take their time: they belong to
// the bulk lane, and a short lane held by other work does not stop them.
TEST_F(UpgradeTransferTest, PackageIsHashedCheckedAndUnpackedOnTheBulkLane) {
  StartAgent();
  auto package = world_->Build({}, Signing::Trusted);
  ASSERT_TRUE(package);
  auto request = devserver::AgentServer::UpgradeRequestFor(package->string(), "bulk");
  ASSERT_EQ(server_.RequestUpgrade(kService, request)->ErrorMsg, "");
  EXPECT_EQ(NextStatus().first, "Uploading " + request.Filename);
  // Parts of 1 MiB hold the whole test package in one part, which is therefore also the last part.
  auto parts = devserver::AgentServer::UpgradeParts(package->string(), "bulk", 1 << 20);
  ASSERT_EQ(parts.size(), 1u) << "one part: the last, which hashes the package";
  // The incoming directory is made on the short lane before the first part is read.
  for (int i = 0; i < 2000 && !LogRecorder::Get().Contains("wait for msg"); ++i) std::this_thread::sleep_for(10ms);
  {
    // Holding the short lane shows the heavy work does not need it; holding the bulk lane inside
    // shows it waits for that lane.
    testsupport::BusyPool shortLane(net::Lane::Short);
    const fs::path tool = kIncomingDir / "opt/morvane-test/bin/tool";
    {
      // While the bulk lane is held, nothing of the package is read: hashing, reading it into
      // sealed memory and unpacking all wait there, never on an io thread.
      testsupport::BusyPool bulkLane(net::Lane::Bulk);
      ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, parts[0]));
      // One second with the bulk lane held; if the tool appeared meanwhile, the work ran
      // elsewhere.
      std::this_thread::sleep_for(1s);
      EXPECT_FALSE(fs::exists(tool)) << "the package was unpacked without the bulk lane";
    }
    // Once the bulk lane is free the unpacking finishes, although the short lane is still held.
    for (int i = 0; i < 2000 && !fs::exists(tool); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(fs::exists(tool)) << "the package waits for the short lane\n" << LogRecorder::Get().All();
  }
  EXPECT_EQ(NextStatus().first, "RPM extracted, upgrade files ready. Exiting app.");
  // Logged by the package check once it has read the package into sealed memory, on the same
  // thread.
  EXPECT_EQ(LogRecorder::Get().ThreadOf("Verifying rpm package integrity"), "morvane-bulk") << LogRecorder::Get().All();
}

// A control message the server does not know, written by the agent's side; the write owns it.
boost::asio::awaitable<errors::Error> writeControl(std::shared_ptr<extender::Client> client,
                                                  std::shared_ptr<const std::vector<std::uint8_t>> payload) {
  // Message type 200 is one the server does not know; the payload is shared, so the buffer
  // outlives every pending write.
  co_return co_await client->ControlTransport().WriteControlMessage(200, *payload);
}

// The report of the unpacking is the last thing before the exit; a server that reads nothing
// more must not keep the installer waiting for it.
TEST_F(UpgradeTransferTest, ExitFollowsTheUnpackingWhenTheServerStopsReading) {
  // A final report limit of 1s makes the exit wait at most that long for a report the server never
  // reads.
  StartAgent(30s, kService, 1s);
  auto package = world_->Build({}, Signing::Trusted);
  ASSERT_TRUE(package);
  auto request = devserver::AgentServer::UpgradeRequestFor(package->string(), "deaf");
  ASSERT_EQ(server_.RequestUpgrade(kService, request)->ErrorMsg, "");
  EXPECT_EQ(NextStatus().first, "Uploading " + request.Filename);

  // Messages far larger than the sockets hold: the server may finish the one it is reading when it
  // stops, but the last is left waiting half written and holds the control connection's writing
  // side.
  server_.StopReadingControl(kService);
  // Each write is 32 << 20 = 33554432 bytes, four of them, so they fill the socket buffers once
  // the server stops reading.
  auto bulk = std::make_shared<const std::vector<std::uint8_t>>(32 << 20, 'b');
  std::vector<std::future<errors::Error>> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(boost::asio::co_spawn(net::Io(), writeControl(client_, bulk), boost::asio::use_future));
  }
  // Parts of 64 KiB; they still arrive because only the agent's writing side is blocked.
  for (const auto& part : devserver::AgentServer::UpgradeParts(package->string(), "deaf", 64 << 10)) {
    ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, part));
  }
  // Up to 2000 × 10ms, that is 20s, for the exit to follow the unpacking.
  for (int i = 0; i < 2000 && !finished_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(finished_) << LogRecorder::Get().All();
  EXPECT_TRUE(LogRecorder::Get().Contains("RPM extracted, upgrade files ready. Exiting app."));
  // The held write is either still waiting or was failed by the exit's close: never written.
  if (writes.back().wait_for(0s) == std::future_status::ready) {
    // A finished last write must carry an error, which means the exit's close failed it.
    EXPECT_TRUE(writes.back().get()) << "the server took everything after all";
  }

  // The connection closes normally, and the writes end with it.
  server_.ResumeReadingControl(kService);
}

TEST_F(UpgradeTransferTest, PackageThatFailsItsChecksIsReportedAndDeleted) {
  StartAgent();
  // An unsigned package passes the transfer but fails the checks after it, so the stored file must
  // be deleted.
  auto package = world_->Build({}, Signing::None);
  ASSERT_TRUE(package);
  ASSERT_EQ(server_.PushUpgrade(kService, package->string()), "");
  EXPECT_EQ(NextStatus().first, "Uploading " + package->filename().string());
  EXPECT_EQ(NextStatus(),
            std::make_pair(std::string("The Zirovize requires the RPM to be signed. Upgrade aborted. Please use signed "
                                       "RPMs only and ensure that your extender-config.toml file is up-to-date"),
                           std::string("ABORTED")));
  // The extraction failure goes to the log, while the report carries the signing text.
  EXPECT_TRUE(LogRecorder::Get().Contains("Extract failed, upgrade aborted."));
  EXPECT_FALSE(fs::exists(kIncomingDir / package->filename()));
  EXPECT_FALSE(finished_);
}

TEST_F(UpgradeTransferTest, AFullDiskAbortsTheUploadAndTheAgentServesOn) {
  StartAgent();
  fs::create_directories(kIncomingDir);
  // One page: the first part fits, the second does not.
  ASSERT_EQ(::mount("small", kIncomingDir.c_str(), "tmpfs", 0, "size=4k"), 0) << std::strerror(errno);
  std::string package = FakePackage(std::string(10000, 'f'));
  auto pushed = server_.PushUpgrade(kService, package, 4096);
  EXPECT_EQ(pushed, "");
  EXPECT_EQ(NextStatus().first, "Uploading " + fs::path(package).filename().string());
  EXPECT_EQ(NextStatus(),
            std::make_pair(std::string("Cannot save file on remote server. Upgrade aborted."), std::string("ABORTED")));
  EXPECT_TRUE(LogRecorder::Get().Contains("No space left on device")) << LogRecorder::Get().All();
  // After the disk error the control loop still serves a dial.
  EXPECT_TRUE(server_.Dial(kService, "after-full", "tcp", "127.0.0.1:9"));
  // Unmounted so the small filesystem does not stay over the directory for later tests.
  EXPECT_EQ(::umount(kIncomingDir.c_str()), 0);
}

TEST_F(UpgradeTransferTest, ServerThatStallsMidUploadLosesTheControlConnectionAtTheDeadline) {
  // The deadline is one second, so sending only the first part makes the upload time out.
  StartAgent(1s);
  std::string package = FakePackage(std::string(10000, 's'));
  ASSERT_EQ(server_.RequestUpgrade(kService, devserver::AgentServer::UpgradeRequestFor(package, "stall"))->ErrorMsg,
            "");
  ASSERT_TRUE(Send(proto::MSG_UPGRADE_FILE_UPLOAD, devserver::AgentServer::UpgradeParts(package, "stall", 4096)[0]));
  EXPECT_EQ(NextStatus().first, "Uploading " + fs::path(package).filename().string());
  EXPECT_EQ(NextStatus(), std::make_pair(std::string("Upload timed out. Upgrade aborted."), std::string("ABORTED")));
  // At the deadline the control loop itself ends, which shows the control connection was dropped.
  EXPECT_EQ(agents_[0].running.wait_for(10s), std::future_status::ready) << "the control loop still waits";
  EXPECT_TRUE(LogRecorder::Get().Contains("Operation timed out. Aborting"));
  // The connection ends through the timeout path, not through a socket error.
  EXPECT_FALSE(LogRecorder::Get().Contains("Socket error"));
}

}  // namespace
