// A server that stops answering, or stops taking what the agent writes, does not hold a file
// transfer, its connection and its file: transfer connections have the keepalive of every data
// connection.
#include "transfer_fixture.hpp"

namespace {

class TransferLimits : public FileTransferTest {
 protected:
  void SetUp() override {
    FileTransferTest::SetUp();
    keepalive = 2s;
  }

  // Sends the upload request and takes the agent's connection and its response.
  std::shared_ptr<devserver::DataConnection> StartUpload(const std::string& filename, std::span<const std::uint8_t> content,
                                                         const std::string& uploadID) {
    proto::CarrierFileUploadRequest request{proto::CarrierVersion, "web-1", filename,
                                            static_cast<std::int64_t>(content.size()), Sha256Of(content), uploadID, ""};
    if (!server.SendControl(proto::MSG_CARRIER_FILE_UPLOAD_REQUEST, devserver::Encode(request))) return nullptr;
    auto connection = server.Data("fileupload/web-1/" + uploadID);
    if (!connection || !connection->Receive()) return nullptr;
    return connection;
  }

  static bool SendPart(devserver::DataConnection& connection, const proto::CarrierFileUpload& part) {
    return connection.Send(proto::ControlFrame(proto::MSG_CARRIER_FILE_UPLOAD, devserver::Encode(part)));
  }
};

TEST_F(TransferLimits, AnUploadFromAServerThatHangsEnds) {
  Connect();
  // The agent's response, then nothing: the agent's pings go unanswered.
  server.SetFileTransferReads(1);
  auto content = RandomContent(3 * kPartSize);
  auto parts = devserver::UploadParts(content, kPartSize, "hung");
  auto connection = StartUpload("sess-1/hung", content, "up-hung");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(SendPart(*connection, parts[0]));
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Keepalive handler closing connection", 15s));
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Failed to receive file upload request", 15s)) << LogRecorder::Get().All();
  EXPECT_EQ(fs::file_size(kTransferDir / "sess-1/hung"), static_cast<std::uintmax_t>(kPartSize));
  connection->Drop();
}

TEST_F(TransferLimits, ADownloadToAServerThatTakesNothingEnds) {
  // More than the socket buffers on both ends take.
  maxFile = 32 << 20;
  Connect();
  server.SetFileTransferReads(0);
  fs::create_directories(kTransferDir / "sess-2");
  auto content = RandomContent(24 << 20);
  const fs::path file = kTransferDir / "sess-2" / "big.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(content.data()),
                                              static_cast<std::streamsize>(content.size()));
  proto::CarrierFileDownloadResponse response{proto::CarrierVersion, "web-2", file.string(), "dl-hung", ""};
  ASSERT_TRUE(server.SendControl(proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, devserver::Encode(response)));
  auto connection = server.Data("filedownload/web-2/dl-hung");
  ASSERT_TRUE(connection);
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Error sending file: ", 15s)) << LogRecorder::Get().All();
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Download web-2 finished.", 15s));
  connection->Drop();
}

// The keepalive hears the server while the agent waits for the next part: a server that pauses
// for longer than the keepalive's limit, answering pings meanwhile, is not cut off.
TEST_F(TransferLimits, AServerThatPausesButAnswersIsKept) {
  Connect();
  auto content = RandomContent(3 * kPartSize);
  auto parts = devserver::UploadParts(content, kPartSize, "slow");
  auto connection = StartUpload("sess-3/slow", content, "up-slow");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(SendPart(*connection, parts[0]));
  std::this_thread::sleep_for(4s);
  for (std::size_t i = 1; i < parts.size(); ++i) ASSERT_TRUE(SendPart(*connection, parts[i]));
  EXPECT_TRUE(connection->WaitClosed(15s));
  EXPECT_TRUE(ReadBytes(kTransferDir / "sess-3/slow") == content);
  EXPECT_FALSE(LogRecorder::Get().Contains("Keepalive handler closing connection"));
  EXPECT_FALSE(LogRecorder::Get().Contains("File hash does not match"));
}

}  // namespace
