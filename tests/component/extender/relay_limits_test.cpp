// What a server can make the agent hold: message sizes on data connections, the number of
// relays, and the length of what it names in log lines.
#include <sys/socket.h>

#include "relay_fixture.hpp"
#include "support/loopback_peers.hpp"

namespace {

using testsupport::Fd;

// The bytes that reach a blocking socket until it ends or stays quiet for `quiet`.
std::size_t BytesUntilEnd(int fd, std::chrono::milliseconds quiet) {
  std::vector<char> buf(65536);
  std::size_t total = 0;
  while (testsupport::Readable(fd, quiet)) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  return total;
}

class RelayLimitsTest : public RelayTest {
 protected:
  // The dial's reply status, and on success the target's end and the data connection.
  std::pair<Fd, std::shared_ptr<devserver::DataConnection>> Relay(const std::string& id) {
    auto reply = server.Dial(id, "tcp", target.Address());
    if (!reply || !reply->Status.empty()) {
      ADD_FAILURE() << "dial " << id << ": " << (reply ? reply->Status : "no reply");
      return {Fd(), nullptr};
    }
    return {target.Accept(), server.Data(id)};
  }

  testsupport::StreamPeer target;
};

// The agent itself never sends more than 64 KiB at once; a server message of more than 1 MiB
// ends the relay instead of being held whole in memory.
TEST_F(RelayLimitsTest, DataMessagesOverOneMiBEndTheRelay) {
  Connect();
  target.Listen();
  auto [fd, data] = Relay("big");
  ASSERT_TRUE(data);
  auto mib = RandomBytes(1 << 20);
  ASSERT_TRUE(data->Send(mib));
  data->Send(RandomBytes((1 << 20) + 1));
  EXPECT_EQ(BytesUntilEnd(fd.get(), 3s), mib.size()) << "only the first message reaches the target";
  EXPECT_TRUE(data->WaitClosed(3s));
  EXPECT_TRUE(LogRecorder::Get().WaitFor("[ERROR] Connection[big]: Server read error: "));
  EXPECT_TRUE(Eventually([&] { return client->ActiveConnections() == 0; }));
}

TEST_F(RelayLimitsTest, DialsBeyondTheRelayMaximumAreRefused) {
  auto p = Params();
  p.MaxRelays = 2;
  Connect(p);
  target.Listen();
  auto [fd1, data1] = Relay("r1");
  auto [fd2, data2] = Relay("r2");
  ASSERT_TRUE(data1 && data2);

  auto refused = server.Dial("r3", "tcp", target.Address());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, "maximum number of relays (2) reached");
  EXPECT_FALSE(target.Pending(200ms)) << "a refused dial connected its target";
  EXPECT_EQ(server.DataConnectionsOpened(), 2);
  EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[r3]: connect to target tcp/" + target.Address() +
                                          " failed: maximum number of relays (2) reached"));

  data1->Close(1000);
  ASSERT_TRUE(Eventually([&] { return client->ActiveConnections() == 1; }));
  auto [fd4, data4] = Relay("r4");
  EXPECT_TRUE(data4);
}

// IDs and addresses come from the server and may be of any length: log lines show their
// start only, while the protocol uses them whole.
TEST_F(RelayLimitsTest, LogLinesClipWhatTheServerNames) {
  Connect();
  target.Listen();
  std::string id(5000, 'i');
  auto [fd, data] = Relay(id);
  ASSERT_TRUE(data) << "the whole ID names the data connection";

  std::string address(5000, 'a');
  auto refused = server.Dial("long-address", "tcp", address + ":22");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->Status, "");

  std::string log = LogRecorder::Get().All();
  EXPECT_NE(log.find("Connection[" + id.substr(0, 100)), std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find(id.substr(0, 1000)), std::string::npos) << "an ID logged whole";
  EXPECT_NE(log.find("connect to target tcp/" + address.substr(0, 100)), std::string::npos);
  EXPECT_EQ(log.find(address.substr(0, 1000)), std::string::npos) << "an address logged whole";
}

}  // namespace
