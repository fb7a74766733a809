/*
 * Tests the UDP side of the extender relay. Datagrams travel over a server data connection as
 * marshalled UDPDatagram messages, the client opens one target socket per server-side peer
 * address, and the target's replies come back tagged with that peer's address. UdpTarget is a
 * loopback socket that reports each datagram's source port, which shows which client socket sent
 * it. Relay dials that target through the server and returns the data connection. The tests also
 * cover datagrams without an address, bad messages, idle expiry, the least-recently-used bound of
 * the client-wide socket cache, and more peers than there are descriptors.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "extender/udp_relay.hpp"
#include "extender/udp_target_socket.hpp"
#include "relay_fixture.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "support/loopback_peers.hpp"

namespace {

namespace proto = extender_protocol;
using testsupport::Fd;

// Marshals a datagram for the given peer address. Version defaults to 5, the version the relay's
// replies carry, and tests pass other values to cause a mismatch.
std::vector<std::uint8_t> Datagram(std::string addr, std::string_view payload, std::uint32_t version = 5) {
  return secsh::Marshal(proto::UDPDatagram{version, std::move(addr), devserver::Bytes(payload)}).value;
}

// A UDP target that tells which source port each datagram came from and can answer it.
class UdpTarget {
 public:
  UdpTarget() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = testsupport::Loopback(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // An 8 MiB receive buffer keeps a whole batch of datagrams, such as 512 of them, from being
    // dropped before Receive reads them.
    int size = 8 << 20;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(testsupport::BoundPort(fd_.get())); }

  struct Got {
    std::string payload;
    sockaddr_in from{};
    int Port() const { return ntohs(from.sin_port); }
  };
  std::optional<Got> Receive(std::chrono::milliseconds timeout = 10s) {
    if (!testsupport::Readable(fd_.get(), timeout)) return std::nullopt;
    Got got;
    char buf[65536];
    socklen_t len = sizeof got.from;
    // Each recvfrom reads one whole datagram of up to 64 KiB and records its sender, whose port
    // identifies the relay socket that sent it.
    ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&got.from), &len);
    if (n < 0) return std::nullopt;
    got.payload.assign(buf, static_cast<std::size_t>(n));
    return got;
  }
  // Sending to the recorded sender delivers the reply to the client's socket for that peer.
  void Answer(const Got& to, std::string_view payload) {
    ::sendto(fd_.get(), payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to.from), sizeof to.from);
  }

 private:
  Fd fd_;
};

std::optional<proto::UDPDatagram> ReceiveDatagram(devserver::DataConnection& data, std::chrono::milliseconds timeout = 5s) {
  auto message = data.Receive(timeout);
  if (!message) return std::nullopt;
  proto::UDPDatagram datagram;
  // Unmarshal's result is truthy on failure, so an undecodable message counts as no message.
  if (secsh::Unmarshal(*message, datagram)) return std::nullopt;
  return datagram;
}

class UdpRelayTest : public RelayTest {
 protected:
  std::shared_ptr<devserver::DataConnection> Relay(const std::string& id, const std::string& address) {
    auto reply = server.Dial(id, "udp", address);
    EXPECT_TRUE(reply);
    if (!reply) return nullptr;
    EXPECT_EQ(reply->Status, "");
    return server.Data(id);
  }
  UdpTarget target;
};

TEST_F(UdpRelayTest, EachServerSidePeerGetsASocketAndItsOwnReplies) {
  Connect();
  auto data = Relay("udp-1", target.Address());
  ASSERT_TRUE(data);
  std::map<std::string, int> ports;
  // Two IPv4 peers and one IPv6 peer. Each must reach the target from its own source port and get
  // its reply back under its own address.
  for (std::string peer : {"10.9.0.1:5000", "10.9.0.2:5000", "[2001:db8::1]:5000"}) {
    ASSERT_TRUE(data->Send(Datagram(peer, "from " + peer)));
    auto got = target.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "from " + peer);
    ports[peer] = got->Port();
    target.Answer(*got, "to " + peer);
    auto reply = ReceiveDatagram(*data);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Version, 5u);
    EXPECT_EQ(reply->Addr, peer);
    EXPECT_EQ(std::string(reply->Payload.begin(), reply->Payload.end()), "to " + peer);
  }
  std::set<int> distinct;
  for (auto& [peer, port] : ports) distinct.insert(port);
  EXPECT_EQ(distinct.size(), 3u);
  // The same peer again uses its socket.
  ASSERT_TRUE(data->Send(Datagram("10.9.0.1:5000", "again")));
  auto again = target.Receive();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Port(), ports["10.9.0.1:5000"]);
  // Sending to a known peer again adds no cache entry: three peers give three entries.
  EXPECT_EQ(client->UdpConnCache().Len(), 3u);
}

TEST_F(UdpRelayTest, DatagramWithoutAddressIsDeliveredButNotAnswered) {
  Connect();
  auto data = Relay("udp-empty", target.Address());
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->Send(Datagram("", "anonymous")));
  auto got = target.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "anonymous");
  // The target answers, but with no peer address the reply has nowhere to go, and the client logs
  // an error instead.
  target.Answer(*got, "lost");
  EXPECT_FALSE(data->Receive(500ms));
  EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[udp-empty]: targetReceiverUDP: no address found for connection"));
  EXPECT_EQ(client->UdpConnCache().Len(), 0u) << "a socket that nothing reads is not kept open";
}

TEST_F(UdpRelayTest, BadDatagramsAndRefusedTargetsEndTheRelay) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> message;
    bool allowLoopback;
    std::string logged;
  };
  // Each case must end the relay: a version other than 5, a byte message that fails to decode, or
  // a loopback target while loopback is not allowed.
  std::vector<Case> cases = {
      {"version", Datagram("p", "x", 4), true, "[ERROR] Connection[udp-version]: protocol version mismatch: 4"},
      {"undecodable", {0, 0, 0, 5, 0, 0}, true, "[ERROR] Connection[udp-undecodable]: Marshalling error: "},
      {"loopback", Datagram("p", "x"), false, "[ERROR] Connection[udp-loopback]: connect to target udp/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Params();
    p.AllowLoopBackTarget = c.allowLoopback;
    Connect(p);
    // The baseline is taken after Connect, so only the relay's own descriptors are expected to
    // come and go.
    int baseline = OpenDescriptors();
    auto data = Relay("udp-" + c.name, target.Address());
    ASSERT_TRUE(data);
    ASSERT_TRUE(data->Send(c.message));
    EXPECT_TRUE(data->WaitClosed(3s));
    EXPECT_FALSE(target.Receive(100ms));
    EXPECT_TRUE(LogRecorder::Get().WaitFor(c.logged)) << LogRecorder::Get().All();
    EXPECT_TRUE(LogRecorder::Get().WaitFor("Connection[udp-" + c.name + "]: closed server connection"));
    EXPECT_TRUE(Eventually([&] { return client->ActiveConnections() == 0; }));
    EXPECT_TRUE(DescriptorsBackTo(baseline));
    EXPECT_EQ(client->UdpConnCache().Len(), 0u);
    devserver::RunSync(client->Close());
    running.wait_for(5s);
    // The client is dropped after Close, so the next round's Connect builds a fresh one.
    client.reset();
  }
  EXPECT_TRUE(LogRecorder::Get().Contains("administratively prohibited"));
}

TEST_F(UdpRelayTest, IdleSocketStopsAndTheNextDatagramOpensANewOne) {
  auto p = Params();
  // With a one-second idle limit, a send every 500 ms keeps the same socket. After the last send,
  // silence must close it in about a second.
  p.UDPConnectionTimeout = 1s;
  Connect(p);
  auto data = Relay("udp-idle", target.Address());
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->Send(Datagram("peer", "one")));
  auto first = target.Receive();
  ASSERT_TRUE(first);
  // Traffic keeps it alive past the idle limit.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(data->Send(Datagram("peer", "keep")));
    auto kept = target.Receive();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Port(), first->Port());
  }
  auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(LogRecorder::Get().WaitFor("Connection[udp-idle]: closed target connection from 127.0.0.1:", 3s));
  // Measured from the last send, the close must not come before 900 ms, a margin just under the 1
  // s limit.
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 900ms);
  // The stopped socket is of no further use: it is not left open in the cache.
  EXPECT_TRUE(Eventually([&] { return client->UdpConnCache().Len() == 0; }, 2s));
  ASSERT_TRUE(data->Send(Datagram("peer", "two")));
  auto second = target.Receive();
  ASSERT_TRUE(second);
  // A new socket shows up at the target as a new source port.
  EXPECT_NE(second->Port(), first->Port());
  EXPECT_EQ(second->payload, "two");
}

// The client-wide cache bounds the open sockets: the least recently used goes first, and is
// closed as it goes.
TEST(UdpSocketCache, OverflowClosesTheLeastRecentlyUsedSocket) {
  LogRecorder::Get().Clear();
  // DEBUG level is needed for the eviction line checked below, and INFO is restored once the dials
  // are done.
  logging::SetLoggingLevel("DEBUG");
  boost::asio::io_context io;  // outlives the sockets that the cache holds
  // With capacity 3, the fourth dial must evict one of the first three sockets.
  auto cache = extender::NewUdpSocketCache(3);
  boost::asio::ip::udp::endpoint target(boost::asio::ip::make_address("127.0.0.1"), 9);
  std::vector<std::shared_ptr<extender::UdpTargetSocket>> sockets;
  for (int i = 0; i < 3; ++i) {
    auto [s, err] = extender::dialUDP(*cache, io.get_executor(), target, 2);
    ASSERT_FALSE(err) << err.Message();
    sockets.push_back(s);
  }
  // Looking up the first socket marks it as recently used, so the second socket becomes the least
  // recently used one and is evicted.
  cache->Get(sockets[0]->localAddr);
  auto [fourth, err] = extender::dialUDP(*cache, io.get_executor(), target, 2);
  ASSERT_FALSE(err);
  logging::SetLoggingLevel("INFO");
  EXPECT_EQ(cache->Len(), 3u);
  EXPECT_TRUE(sockets[1]->IsClosed());
  EXPECT_FALSE(sockets[0]->IsClosed());
  EXPECT_TRUE(LogRecorder::Get().Contains("Evicting target connection from " + sockets[1]->localAddr));
  // Removing an entry closes its socket as well.
  cache->Remove(fourth->localAddr, fourth);
  EXPECT_TRUE(fourth->IsClosed());
}

// More server-side peers than the process can hold sockets for: each datagram still gets
// through, older sockets make room, and nothing is left open afterwards.
TEST_F(UdpRelayTest, Peers65537) {
  Connect();
  int baseline = OpenDescriptors();
  auto data = Relay("udp-many", target.Address());
  ASSERT_TRUE(data);
  constexpr int kPeers = 65537;
  // Datagrams go out in batches of 512, and each batch is read back before the next one is sent,
  // so the target's buffer only has to hold one batch at a time.
  constexpr int kBatch = 512;
  int delivered = 0;
  for (int first = 0; first < kPeers; first += kBatch) {
    int last = std::min(kPeers, first + kBatch);
    for (int i = first; i < last; ++i) ASSERT_TRUE(data->Send(Datagram("peer-" + std::to_string(i), "x")));
    for (int i = first; i < last; ++i) {
      // A missing datagram stops the count early, and the assertion below then prints the start of
      // the log.
      if (!target.Receive(5s)) break;
      ++delivered;
    }
    ASSERT_EQ(delivered, last) << LogRecorder::Get().All().substr(0, 4000);
  }
  EXPECT_LE(client->UdpConnCache().Len(), extender::kUdpSocketCacheCapacity);
  // Older sockets were closed to make room, and their receivers ended.
  EXPECT_TRUE(LogRecorder::Get().Contains("Connection[udp-many]: closed target connection from"));
  // Fewer descriptors than one per peer shows that older sockets were closed along the way.
  EXPECT_LT(OpenDescriptors(), baseline + kPeers);
  // After the server closes the data connection, the client must count no relays, empty its cache
  // and give back every descriptor.
  data->Close(1000);
  // Tens of thousands of sockets to close: generous waits for sanitizer builds.
  EXPECT_TRUE(Eventually([&] { return client->ActiveConnections() == 0; }, 10s));
  EXPECT_TRUE(Eventually([&] { return client->UdpConnCache().Len() == 0; }, 60s));
  EXPECT_TRUE(DescriptorsBackTo(baseline, 60s));
}

}  // namespace
