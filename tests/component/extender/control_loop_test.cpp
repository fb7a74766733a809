#include "extender/dispatch_table.hpp"
#include "relay_fixture.hpp"
#include "secsh/marshal.hpp"
#include "support/loopback_peers.hpp"

namespace {

namespace proto = extender_protocol;

using ControlLoopTest = RelayTest;

template <class Record>
std::vector<std::uint8_t> Encode(const Record& r) {
  return secsh::Marshal(r).value;
}

TEST_F(ControlLoopTest, UnknownNumbersAreLoggedAndSkipped) {
  Connect();
  for (std::uint8_t number : {12, 30, 1, 3}) ASSERT_TRUE(server.SendControl(number, {}));
  auto reply = server.Dial("after-noise", "sctp", "127.0.0.1:1");
  ASSERT_TRUE(reply);
  for (int number : {12, 30, 1, 3}) {
    EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[control]: invalid message from server: " +
                                            std::to_string(number)));
  }
}

TEST_F(ControlLoopTest, BadDialsAreLoggedAndStillHandled) {
  Connect();
  testsupport::StreamPeer target;
  target.Listen();
  auto reply = server.Dial(proto::DialRequest{2, "v2", "tcp", target.Address()});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "");
  EXPECT_TRUE(LogRecorder::Get().Contains(
      "[ERROR] Connection[control]: failed to decode dial request message: unsupported protocol version 2"));

  // Only the version and the ID made it: the handler gets them, and answers for that ID.
  auto truncated = Encode(proto::DialRequest{1, "cut", "tcp", target.Address()});
  truncated.resize(4 + 4 + 3 + 2);
  ASSERT_TRUE(server.SendControl(proto::MSG_DIAL, truncated));
  auto cut = server.WaitDialReply("cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Status, "unsupported network ");
  EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[control]: failed to decode dial request message: "));
}

TEST_F(ControlLoopTest, OrderlyEndsAreNotLogged) {
  for (std::uint16_t code : {1000, 1001, 1011}) {
    SCOPED_TRACE(code);
    LogRecorder::Get().Clear();
    Connect();
    server.CloseControl(code);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    bool logged = LogRecorder::Get().Contains("Connection[control]: failed to receive server message: ");
    EXPECT_EQ(logged, code == 1011) << LogRecorder::Get().All();
    client.reset();
  }
}

TEST_F(ControlLoopTest, CloseEndsRun) {
  Connect();
  EXPECT_FALSE(devserver::RunSync(client->Close()));
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server.WaitControlClosed());
  EXPECT_FALSE(LogRecorder::Get().Contains("failed to receive server message"));
  client.reset();
}

// A feature plugs in its own entry; the loop decodes for it, checks the version, and runs the
// handler where the entry says.
TEST_F(ControlLoopTest, RegisteredHandlersAreDispatched) {
  struct Seen {
    std::mutex m;
    std::vector<proto::CarrierKioskPasswordResponse> records;
    bool inLoopDone = false;
  };
  auto seen = std::make_shared<Seen>();
  extender::RegisterHandler(
      proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE,
      extender::MakeDispatchEntry<proto::CarrierKioskPasswordResponse>(
          std::nullopt, "failed to decode kiosk password response: %v", "", extender::Runs::OwnTask,
          [seen](std::shared_ptr<extender::Client>, proto::CarrierKioskPasswordResponse r) -> boost::asio::awaitable<void> {
            std::lock_guard lock(seen->m);
            seen->records.push_back(std::move(r));
            co_return;
          }));
  // An in-loop handler that reads the control connection itself, as an upgrade does.
  extender::RegisterHandler(
      proto::MSG_UPGRADE_UPLOAD_REQUEST,
      extender::MakeDispatchEntry<proto::UpgradeUploadRequest>(
          proto::StatusVersion, "upgrade decode: %v", "upgrade version: unsupported protocol version %d",
          extender::Runs::InLoop,
          [seen](std::shared_ptr<extender::Client> c, proto::UpgradeUploadRequest) -> boost::asio::awaitable<void> {
            auto part = co_await c->ControlTransport().ReadControlMessage();
            std::lock_guard lock(seen->m);
            seen->inLoopDone = part.number == proto::MSG_UPGRADE_FILE_UPLOAD;
          }));
  Connect();
  ASSERT_TRUE(server.SendControl(proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE,
                                 Encode(proto::CarrierKioskPasswordResponse{7, "session-1", "pw"})));
  proto::UpgradeUploadRequest upgrade{};
  upgrade.Version = 5;
  ASSERT_TRUE(server.SendControl(proto::MSG_UPGRADE_UPLOAD_REQUEST, Encode(upgrade)));
  ASSERT_TRUE(server.SendControl(proto::MSG_UPGRADE_FILE_UPLOAD, {}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->m);
    return seen->records.size() == 1 && seen->inLoopDone;
  }));
  EXPECT_EQ(seen->records[0].SessionID, "session-1");
  EXPECT_EQ(seen->records[0].Version, 7u);  // not checked for this number
  EXPECT_TRUE(LogRecorder::Get().Contains("upgrade version: unsupported protocol version 5"));
  EXPECT_FALSE(LogRecorder::Get().Contains("invalid message from server: 19"));
}

}  // namespace
