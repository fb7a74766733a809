/*
 * Checks the process-wide relay metrics as the agent handles dials: the refusal step each failed
 * dial counts under, that a TCP or UDP relay is counted open for exactly its lifetime, and the
 * payload bytes counted in each direction. The counters belong to the process, so every check
 * takes a Snapshot before, compares it with one taken after and looks only at the difference. Open
 * counts and byte counts can lag the dial's reply or the data's arrival, so those checks poll with
 * Eventually.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include "metrics/registry.hpp"
#include "relay_fixture.hpp"
#include "secsh/marshal.hpp"
#include "support/loopback_peers.hpp"

namespace {

using metrics::Direction;
using metrics::DialRefusal;
using metrics::RelayKind;

std::uint64_t RelayedBytes(const metrics::Snapshot& s, RelayKind kind, Direction direction) {
  // bytes is indexed first by relay kind, then by direction, each enum cast to its position.
  return s.bytes[static_cast<std::size_t>(kind)][static_cast<std::size_t>(direction)];
}

// What has been counted since `before`.
std::uint64_t AddedSince(const metrics::Snapshot& before, RelayKind kind, Direction direction) {
  // The difference is unsigned, so it holds only while the counter has not gone down since
  // `before`.
  return RelayedBytes(metrics::Process().Read(), kind, direction) - RelayedBytes(before, kind, direction);
}

std::int64_t OpenRelays(const metrics::Snapshot& s, RelayKind kind) { return s.open[static_cast<std::size_t>(kind)]; }

// The counters are the process's: each check compares a reading before with one after.
class RelayMetricsTest : public RelayTest {
 protected:
  static metrics::Snapshot Now() { return metrics::Process().Read(); }

  testsupport::StreamPeer target;
};

TEST_F(RelayMetricsTest, EachRefusedDialCountsTheStepThatRefusedIt) {
  Connect();
  target.Listen();
  auto initial = Now();
  // Holds one relay open under the ID "in-use", so that dialing that ID again in the cases below
  // is refused at admission.
  auto live = server.Dial("in-use", "tcp", target.Address());
  ASSERT_TRUE(live && live->Status.empty());
  testsupport::Fd liveTarget = target.Accept();
  // The relay starts just after its dial has been answered.
  ASSERT_TRUE(Eventually([&] { return OpenRelays(Now(), RelayKind::Tcp) == OpenRelays(initial, RelayKind::Tcp) + 1; }));
  struct Case {
    std::string id, network, address;
    DialRefusal reason;
    devserver::TargetRegistrationPlan plan{};
  };
  // One case for each refusal step: an unknown network, an address without a port, the unspecified
  // address, an ID already in use, a port nobody listens on, and a UDP target whose registration
  // the server refuses.
  const std::vector<Case> cases = {
      {"network", "sctp", target.Address(), DialRefusal::Network},
      {"no-port", "tcp", "127.0.0.1", DialRefusal::Target},
      {"unspecified", "tcp", "0.0.0.0:22", DialRefusal::Target},
      {"in-use", "tcp", target.Address(), DialRefusal::Admission},
      {"closed-port", "tcp", "127.0.0.1:1", DialRefusal::TargetConnect},
      {"registration", "udp", target.Address(), DialRefusal::Registration, {.success = false, .message = "unknown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server.SetTargetRegistration(c.plan);
    auto before = Now();
    auto reply = server.Dial(c.id, c.network, c.address);
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->Status, "");
    auto after = Now();
    // Every dial counts once, refused or not, and exactly one refusal counter moves: the one for
    // the case's step.
    EXPECT_EQ(after.dials, before.dials + 1);
    for (std::size_t i = 0; i < metrics::kDialRefusals; ++i) {
      EXPECT_EQ(after.refused[i] - before.refused[i], i == static_cast<std::size_t>(c.reason) ? 1u : 0u)
          << metrics::Name(static_cast<DialRefusal>(i));
    }
    // A refused dial leaves no relay counted open, of either kind.
    EXPECT_EQ(OpenRelays(after, RelayKind::Tcp), OpenRelays(before, RelayKind::Tcp));
    EXPECT_EQ(OpenRelays(after, RelayKind::Udp), OpenRelays(before, RelayKind::Udp));
  }
}

TEST_F(RelayMetricsTest, ATcpRelayIsOpenUntilItEndsAndCountsWhatItCarries) {
  Connect();
  target.Listen();
  auto before = Now();
  auto reply = server.Dial("tcp-1", "tcp", target.Address());
  ASSERT_TRUE(reply && reply->Status.empty());
  testsupport::Fd fd = target.Accept();
  auto data = server.Data("tcp-1");
  ASSERT_TRUE(data);
  // The relay starts just after its dial has been answered.
  EXPECT_TRUE(Eventually([&] { return OpenRelays(Now(), RelayKind::Tcp) == OpenRelays(before, RelayKind::Tcp) + 1; }));

  // The two sizes differ, so counts swapped between directions would fail.
  auto up = RandomBytes(300000, 1);
  auto down = RandomBytes(200000, 2);
  ASSERT_EQ(::send(fd.get(), up.data(), up.size(), MSG_NOSIGNAL), static_cast<ssize_t>(up.size()));
  // The agent may split the stream into several messages, so sizes are summed until every byte has
  // come.
  for (std::size_t got = 0; got < up.size();) {
    auto message = data->Receive();
    ASSERT_TRUE(message);
    got += message->size();
  }
  ASSERT_TRUE(data->Send(down));
  std::vector<char> sink(65536);
  for (std::size_t got = 0; got < down.size();) {
    ASSERT_TRUE(testsupport::Readable(fd.get(), 10s));
    ssize_t n = ::recv(fd.get(), sink.data(), sink.size(), 0);
    ASSERT_GT(n, 0);
    got += static_cast<std::size_t>(n);
  }
  // A message is counted once its write has completed, which may be just after it arrived.
  EXPECT_TRUE(Eventually([&] { return AddedSince(before, RelayKind::Tcp, Direction::TargetToServer) == up.size(); }));
  EXPECT_TRUE(Eventually([&] { return AddedSince(before, RelayKind::Tcp, Direction::ServerToTarget) == down.size(); }));

  // Closing the target's socket ends the relay, which closes the data connection and brings the
  // open count back.
  fd.reset();  // the target ends the relay
  EXPECT_TRUE(data->WaitClosed());
  EXPECT_TRUE(Eventually([&] { return OpenRelays(Now(), RelayKind::Tcp) == OpenRelays(before, RelayKind::Tcp); }));
}

TEST_F(RelayMetricsTest, AUdpRelayCountsPayloadsNotFrames) {
  Connect();
  // A target that answers each datagram with itself.
  testsupport::Fd udpTarget(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in bound = testsupport::Loopback(0);
  ASSERT_EQ(::bind(udpTarget.get(), reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  std::string address = "127.0.0.1:" + std::to_string(testsupport::BoundPort(udpTarget.get()));
  auto before = Now();
  auto reply = server.Dial("udp-1", "udp", address);
  ASSERT_TRUE(reply && reply->Status.empty());
  auto data = server.Data("udp-1");
  ASSERT_TRUE(data);
  EXPECT_TRUE(Eventually([&] { return OpenRelays(Now(), RelayKind::Udp) == OpenRelays(before, RelayKind::Udp) + 1; }));

  // Payloads from 3 to 1400 bytes: the counted total must equal their sum, not the size of the
  // larger frames.
  const std::vector<std::string> payloads = {"one", "datagram two", std::string(1400, 'x')};
  std::size_t sent = 0;
  for (const auto& payload : payloads) {
    auto message = secsh::Marshal(extender_protocol::UDPDatagram{5, "10.9.0.1:5000", devserver::Bytes(payload)}).value;
    ASSERT_TRUE(data->Send(message));
    ASSERT_TRUE(testsupport::Readable(udpTarget.get(), 10s));
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(udpTarget.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ASSERT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), payload);
    ::sendto(udpTarget.get(), buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    auto answer = data->Receive();
    ASSERT_TRUE(answer);
    EXPECT_GT(answer->size(), payload.size()) << "the frame carries the peer's address too";
    sent += payload.size();
  }
  EXPECT_TRUE(Eventually([&] { return AddedSince(before, RelayKind::Udp, Direction::ServerToTarget) == sent; }));
  EXPECT_TRUE(Eventually([&] { return AddedSince(before, RelayKind::Udp, Direction::TargetToServer) == sent; }));

  // Closing the data connection from the server's side ends the UDP relay.
  data->Close();
  EXPECT_TRUE(Eventually([&] { return OpenRelays(Now(), RelayKind::Udp) == OpenRelays(before, RelayKind::Udp); }));
}

}  // namespace
