// Dials whose target is a name, against a name server that the test controls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <map>

#include "dns_responder.hpp"
#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "net/ws_dial.hpp"
#include "private_net.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "support/loopback_peers.hpp"
#include "component/extender/relay_fixture.hpp"

namespace {

namespace proto = extender_protocol;
using dnstest::Answer;
using dnstest::kTypeA;
using testsupport::Fd;

constexpr const char* kInside = "127.0.0.5";     // inside the allowed subnet 127.0.0.0/24
constexpr const char* kOutside = "127.0.1.10";  // outside it

// Builds an IPv4 socket address from dotted text and a port, with the port narrowed to 16 bits and
// put in network byte order.
sockaddr_in At(const char* ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// A socket bound to one loopback address (and a port shared with another such socket).
class BoundAt {
 public:
  // Only stream sockets listen, so a dial's TCP connect shows up as a pending accept; a datagram
  // socket just waits for data. A non-zero port lets a second address share the port of the first.
  BoundAt(int type, const char* ip, int port = 0) : fd_(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = At(ip, port);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd_.get(), 16);
  }
  // With port 0 at construction the kernel chose the port; this reads it back from the socket.
  int Port() const { return testsupport::BoundPort(fd_.get()); }
  // A connection waiting to be accepted, or a datagram waiting to be read.
  bool Reached(std::chrono::milliseconds timeout) { return testsupport::Readable(fd_.get(), timeout); }

 private:
  Fd fd_;
};

class DialLookupTest : public RelayTest {
 protected:
  void SetUp() override {
    if (!HasPrivateNameServer()) GTEST_SKIP() << "no private network and resolv.conf";
  }
};

// The first answer for a name goes to the subnet test, any later one elsewhere.
Answer FirstThenOther(const char* first, const char* other, std::uint16_t type, int count) {
  // Any type other than A, such as AAAA, gets an answer with no records, so the dial sees only
  // IPv4 addresses.
  if (type != kTypeA) return {};
  // count runs over the A questions for this name, so the first lookup gets first and every later
  // one gets other.
  return {Answer::Addresses, {count == 1 ? first : other}};
}

TEST_F(DialLookupTest, ATcpDialConnectsOnlyToAddressesThatPassedTheSubnetTest) {
  struct Case {
    std::string name;
    const char* first;
    const char* later;
    std::string status;
  };
  // In the first case the dial's lookup sees the inside address and succeeds; in the second it
  // sees the outside one and is refused with the subnet message. A second lookup for the connect
  // would send the first case outside and the second inside, and the checks below would catch
  // either.
  for (const auto& c : {Case{"answer changes to outside", kInside, kOutside, ""},
                        Case{"answer changes to inside", kOutside, kInside,
                             std::string("Target ") + kOutside + " does not match any allowed subnet"}}) {
    SCOPED_TRACE(c.name);
    // A new responder for each case restarts the question counts, so each case's first lookup is
    // count 1.
    dnstest::Responder dns([&](const std::string&, std::uint16_t type, int count) {
      return FirstThenOther(c.first, c.later, type, count);
    });
    ASSERT_TRUE(dns.Bound());
    server.SetRegistration({.subnets = {"127.0.0.0/24"}});
    Connect();
    BoundAt inside(SOCK_STREAM, kInside);
    // outside listens on inside's port, so the dialed port is open on both addresses and only the
    // address used decides which socket is reached.
    BoundAt outside(SOCK_STREAM, kOutside, inside.Port());
    auto reply = server.Dial("flip", "tcp", "flip.test:" + std::to_string(inside.Port()));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, c.status);
    // The inside socket is reached exactly when the expected status is empty; in the refused case
    // nothing may connect.
    EXPECT_EQ(inside.Reached(500ms), c.status.empty());
    EXPECT_FALSE(outside.Reached(0ms)) << "connected to an address outside the allowed subnets";
    // Exactly one A question shows that the subnet check and the connect used the same lookup.
    EXPECT_EQ(dns.Questions("flip.test", kTypeA), 1) << "one lookup per dial";
    // Closing the client, waiting on running and dropping the client ends this case before the
    // next case calls Connect again.
    devserver::RunSync(client->Close());
    running.wait_for(5s);
    client.reset();
  }
}

// Builds the marshalled bytes of a UDPDatagram of the current version, naming the peer and
// carrying the payload.
std::vector<std::uint8_t> Datagram(std::string addr, std::string_view payload) {
  return secsh::Marshal(proto::UDPDatagram{proto::UDPDatagramVersion, std::move(addr), devserver::Bytes(payload)}).value;
}

// Each new server-side peer resolves the target again, and that answer is checked in full.
TEST_F(DialLookupTest, EachNewUdpPeerIsCheckedOnItsOwnLookup) {
  dnstest::Responder dns([](const std::string&, std::uint16_t type, int count) {
    // The answers by count are 1 inside, 2 inside, then outside. The dial's lookup and peer-a's
    // lookup get the inside address, and peer-b's lookup, the third, gets the outside one.
    return FirstThenOther(kInside, count == 2 ? kInside : kOutside, type, count);
  });
  ASSERT_TRUE(dns.Bound());
  server.SetRegistration({.subnets = {"127.0.0.0/24"}});
  Connect();
  BoundAt inside(SOCK_DGRAM, kInside);
  BoundAt outside(SOCK_DGRAM, kOutside, inside.Port());
  auto reply = server.Dial("udp-flip", "udp", "flip.test:" + std::to_string(inside.Port()));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Status, "");
  auto data = server.Data("udp-flip");
  ASSERT_TRUE(data);

  // peer-a makes the second lookup, which is still inside, so its datagram reaches the inside
  // socket.
  ASSERT_TRUE(data->Send(Datagram("peer-a", "one")));
  EXPECT_TRUE(inside.Reached(2s));
  // peer-b makes the third lookup, which answers outside, so the relay must close without sending.
  ASSERT_TRUE(data->Send(Datagram("peer-b", "two")));
  EXPECT_TRUE(data->WaitClosed(3s)) << "a refused peer ends the relay";
  // Checked after the relay closed, so a refused datagram has had time to arrive.
  EXPECT_FALSE(outside.Reached(200ms)) << "a datagram went outside the allowed subnets";
  EXPECT_TRUE(LogRecorder::Get().WaitFor(std::string("[ERROR] Connection[udp-flip]: connect to target udp/flip.test:") +
                                         std::to_string(inside.Port()) + " failed: Target " + kOutside +
                                         " does not match any allowed subnet"))
      << LogRecorder::Get().All();
}

// A name server that never answers holds up only the lookups of its own names.
TEST_F(DialLookupTest, ASilentNameServerHoldsUpNoOtherDial) {
  dnstest::Responder dns([](const std::string& name, std::uint16_t type, int) {
    if (name == "silent.test") return Answer{Answer::Drop};
    return Answer{Answer::Addresses, {type == kTypeA ? "127.0.0.1" : "::1"}};
  });
  ASSERT_TRUE(dns.Bound());
  Connect();
  testsupport::StreamPeer target;
  target.Listen();
  std::string port = std::to_string(target.Port());
  // The slow dial is sent as a raw control message so the test does not wait for its reply here.
  ASSERT_TRUE(server.SendControl(proto::MSG_DIAL, secsh::Marshal(proto::DialRequest{proto::DialVersion, "slow", "tcp",
                                                                                    "silent.test:" + port})
                                                      .value));
  // The pause lets the slow dial start its lookup before the fast dial is sent.
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  auto fast = server.Dial("fast", "tcp", "fast.test:" + port, 5s);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->Status, "");
  // 1500ms is well under the 3s a single try at the silent server takes, so the fast dial did not
  // wait behind it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // 20s allows for the slow lookup giving up; its status must name the lookup of silent.test.
  auto slow = server.WaitDialReply("slow", 20s);
  ASSERT_TRUE(slow);
  EXPECT_NE(slow->Status.find("lookup silent.test"), std::string::npos) << slow->Status;
}

// Dials that wait (here for a silent name server) are bounded: those beyond the bound are
// refused at once instead of piling up.
TEST_F(DialLookupTest, DialsInProgressAreBounded) {
  // Every question is dropped, so each dial stays waiting on its lookup.
  dnstest::Responder dns([](const std::string&, std::uint16_t, int) { return Answer{Answer::Drop}; });
  ASSERT_TRUE(dns.Bound());
  Connect();
  constexpr int kBeyond = 20;
  const int total = extender::kMaxDialsInProgress + kBeyond;
  // Sends kMaxDialsInProgress + 20 dial requests without waiting for any reply.
  for (int i = 0; i < total; ++i) {
    auto request = proto::DialRequest{proto::DialVersion, "d-" + std::to_string(i), "tcp", "silent.test:9"};
    ASSERT_TRUE(server.SendControl(proto::MSG_DIAL, secsh::Marshal(request).value));
  }
  // Counts reply statuses over the given span, reading control frames in 100ms slices; every frame
  // must decode as a DialReply, and Unmarshal returning false counts as success.
  auto replies = [&](std::chrono::milliseconds within) {
    std::map<std::string, int> byStatus;
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto frame = server.ReadControl(100ms);
      if (!frame) continue;
      proto::DialReply reply;
      EXPECT_FALSE(secsh::Unmarshal(frame->payload, reply));
      ++byStatus[reply.Status];
    }
    return byStatus;
  };
  auto early = replies(2s);
  // Within 2s only the 20 beyond the bound have replied, and all were refused at once; the others
  // are still waiting on lookups.
  EXPECT_EQ(early, (std::map<std::string, int>{{"too many dials in progress", kBeyond}}));
  // The others end by the lookup's time limit, whether they got to ask or not.
  auto late = replies(8s);
  // Each remaining dial ends by the lookup's 5s limit or by the resolver's own cap on lookups, and
  // exactly kMaxDialsInProgress replies must arrive within the 8s window.
  int ended = 0;
  for (const auto& [status, n] : late) {
    EXPECT_TRUE(status == "dial tcp silent.test:9: lookup silent.test: timed out after 5s" ||
                status == "dial tcp silent.test:9: lookup silent.test: too many name lookups in progress")
        << status;
    ended += n;
  }
  EXPECT_EQ(ended, extender::kMaxDialsInProgress);
}

// The opening's time limit covers the name lookup.
TEST_F(DialLookupTest, TheHandshakeTimeLimitCutsALookup) {
  dnstest::Responder dns([](const std::string&, std::uint16_t, int) { return Answer{Answer::Drop}; });
  ASSERT_TRUE(dns.Bound());
  // The handshake limit is 500ms while the name server drops everything, so the dial can end this
  // soon only if the limit also covers the lookup.
  auto [dialer, err] = net::WsDialer::New({.trustAnchorPem = server.CaPem(), .handshakeTimeout = 500ms});
  ASSERT_FALSE(err);
  auto start = std::chrono::steady_clock::now();
  auto [connection, dialErr] = devserver::RunSync(dialer->DialWebSocket("wss://silent.test:443/", {}));
  // 1500ms is far below the 3s a single try at the silent server would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(dialErr);
  EXPECT_EQ(dialErr.Message(), "WebSocket handshake with silent.test:443 timed out after 500ms");
}

}  // namespace
