// UDP target sockets at the edges: errors that must not cost other relays their sockets, and
// the largest idle limit.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "extender/udp_relay.hpp"
#include "extender/udp_target_socket.hpp"
#include "relay_fixture.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "support/loopback_peers.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using testsupport::Fd;

// Builds a UDP endpoint from a literal address and a port.
asio::ip::udp::endpoint Endpoint(const char* ip, unsigned short port) { return {asio::ip::make_address(ip), port}; }

TEST(UdpDialErrors, AFailedConnectLeavesOtherSocketsOpen) {
  asio::io_context io;  // outlives the sockets that the cache holds
  auto cache = extender::NewUdpSocketCache(8);
  // The first socket stays in the cache and is the one that must survive the failing dial.
  auto [kept, err] = extender::dialUDP(*cache, io.get_executor(), Endpoint("127.0.0.1", 9), 2);
  ASSERT_FALSE(err) << err.Message();
  // Connecting to the broadcast address without permission fails in connect itself; no
  // datagram is sent.
  auto [none, connectErr] = extender::dialUDP(*cache, io.get_executor(), Endpoint("255.255.255.255", 9), 2);
  // The error text names the network, the endpoint and the call that failed.
  EXPECT_EQ(connectErr.Message(), "dial udp 255.255.255.255:9: connect: Permission denied");
  EXPECT_FALSE(kept->IsClosed()) << "another relay's socket was closed";
  // The failed dial adds nothing to the cache, which still holds only the first socket.
  EXPECT_EQ(cache->Len(), 1u);
}

TEST(UdpDialErrors, NoDescriptorLeftMakesRoomWithTheOldestSocket) {
  asio::io_context io;
  auto cache = extender::NewUdpSocketCache(8);
  auto [oldest, err] = extender::dialUDP(*cache, io.get_executor(), Endpoint("127.0.0.1", 9), 2);
  ASSERT_FALSE(err) << err.Message();

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only the soft limit is lowered to 512, so dup can use up every free descriptor quickly and the
  // saved limit can be restored.
  low.rlim_cur = 512;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<Fd> filler;
  // dup keeps succeeding until the limit is reached, leaving no descriptor for the next socket.
  for (int fd; (fd = ::dup(0)) >= 0;) filler.emplace_back(fd);
  auto [fresh, freshErr] = extender::dialUDP(*cache, io.get_executor(), Endpoint("127.0.0.1", 9), 2);
  // Descriptors and the limit are restored before any check runs, so a failing expectation cannot
  // leave the process without descriptors.
  filler.clear();
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_FALSE(freshErr) << freshErr.Message();
  // The dial succeeded by closing the oldest cached socket, so the cache still holds a single
  // entry.
  EXPECT_TRUE(oldest->IsClosed());
  EXPECT_EQ(cache->Len(), 1u);
}

// An idle limit as large as a duration can hold must not overflow into one that has passed.
TEST_F(RelayTest, TheLargestUdpIdleLimitKeepsTheSocket) {
  auto p = Params();
  p.UDPConnectionTimeout = extender::ClientParameters::duration::max();
  Connect(p);
  Fd target(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = testsupport::Loopback(0);
  ::bind(target.get(), reinterpret_cast<sockaddr*>(&at), sizeof at);
  auto reply = server.Dial("udp-forever", "udp", "127.0.0.1:" + std::to_string(testsupport::BoundPort(target.get())));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Status, "");
  auto data = server.Data("udp-forever");
  ASSERT_TRUE(data);

  // A version 5 datagram for the peer "peer" goes over the data connection and out to the target.
  ASSERT_TRUE(data->Send(secsh::Marshal(proto::UDPDatagram{5, "peer", devserver::Bytes("ping")}).value));
  ASSERT_TRUE(testsupport::Readable(target.get(), 5s));
  char buf[16];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  // The sender's address is kept so the answer goes back to the relay's own socket.
  ASSERT_EQ(::recvfrom(target.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 4);
  // The pause gives any idle timer time to fire. The answer must still be relayed, and no close of
  // the target connection may be logged.
  std::this_thread::sleep_for(300ms);
  ::sendto(target.get(), "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);

  auto message = data->Receive(5s);
  ASSERT_TRUE(message) << LogRecorder::Get().All();
  proto::UDPDatagram answer;
  ASSERT_FALSE(secsh::Unmarshal(*message, answer));
  EXPECT_EQ(answer.Addr, "peer");
  EXPECT_EQ(std::string(answer.Payload.begin(), answer.Payload.end()), "pong");
  EXPECT_FALSE(LogRecorder::Get().Contains("closed target connection from"));
}

}  // namespace
