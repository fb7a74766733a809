/*
 * Exercises the extender's TCP relay end to end: the development server dials a target through the
 * client, and the tests check data integrity, how a close on either side spreads, id escaping,
 * duplicate ids, cookies, refused dials and failures after the target has connected. Most tests
 * follow the same path: Connect from RelayTest registers the client, target.Listen opens a
 * loopback listener, and Relay asks the server to dial it, then pairs the accepted target socket
 * with the server's data connection. Blocking socket helpers drive the target end. Descriptor
 * counts taken before a relay and compared afterwards show whether its sockets were released.
 */
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include <boost/asio/strand.hpp>

#include "extender/dial.hpp"
#include "relay_fixture.hpp"
#include "secsh/unmarshal.hpp"
#include "support/loopback_peers.hpp"
#include "support/private_hosts.hpp"

namespace {

using testsupport::Fd;
using testsupport::StreamPeer;

// Writes all of `data` to a blocking socket.
void WriteFully(int fd, std::span<const std::uint8_t> data) {
  // send may write less than asked, so the span is advanced by each partial count. MSG_NOSIGNAL
  // makes a write to a closed peer return an error instead of raising SIGPIPE, and any error or
  // zero return just stops the loop.
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

// Reads `n` bytes (or until EOF) from a blocking socket.
std::vector<std::uint8_t> ReadBytes(int fd, std::size_t n, std::chrono::milliseconds timeout = 20s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(65536);
  // Each wait gets the full time-out again, so a quiet spell of that length ends the read with
  // fewer than n bytes.
  while (out.size() < n && testsupport::Readable(fd, timeout)) {
    // Each read is capped at the bytes still wanted, so at most n bytes are returned.
    ssize_t got = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), 0);
    if (got <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  }
  return out;
}

// True when the peer has closed the socket within the time-out.
bool SeesEof(int fd, std::chrono::milliseconds timeout) {
  char c;
  // Pending data makes this false, because recv then returns a positive count rather than 0.
  return testsupport::Readable(fd, timeout) && ::recv(fd, &c, 1, 0) == 0;
}

// True when the connection ends within the time-out, by EOF or by reset; data is skipped.
bool SeesEnd(int fd, std::chrono::milliseconds timeout) {
  std::vector<char> buf(65536);
  auto until = std::chrono::steady_clock::now() + timeout;
  // The remaining time is recomputed on each pass so the total wait stays near the time-out. Data
  // is read and thrown away until recv returns 0 (EOF) or a negative value (an error such as a
  // reset).
  while (testsupport::Readable(fd, std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()))) {
    if (::recv(fd, buf.data(), buf.size(), 0) <= 0) return true;
  }
  return false;
}

class TcpRelayTest : public RelayTest {
 protected:
  // Dials the listening target and returns the target's end and the server's data connection.
  std::pair<Fd, std::shared_ptr<devserver::DataConnection>> Relay(const std::string& id) {
    // An empty Status and version 1 in the server's dial reply are what a dial accepted by the
    // client looks like.
    auto reply = server.Dial(id, "tcp", target.Address());
    EXPECT_TRUE(reply.has_value());
    // On failure, an invalid Fd and a null connection are returned, so the callers' assertions
    // stop the test.
    if (!reply) return {Fd(), nullptr};
    EXPECT_EQ(reply->Status, "");
    EXPECT_EQ(reply->Version, 1u);
    return {target.Accept(), server.Data(id)};
  }

  StreamPeer target;
};

TEST_F(TcpRelayTest, LargeTransfersArriveIntactBothWays) {
  Connect();
  target.Listen();
  auto [fd, data] = Relay("conn-1");
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Registration().ClientID, "agent-7");
  EXPECT_EQ(data->Registration().ClientSecret, "s3cret");
  // The data connection registers with the fixture's credentials, and the client counts the open
  // relay.
  EXPECT_EQ(client->ActiveConnections(), 1u);

  // 24 << 20 is 24 MiB in each direction. Different seeds for the two directions mean that crossed
  // streams would also fail the digest checks.
  constexpr std::size_t kBytes = 24 << 20;
  auto up = RandomBytes(kBytes, 7);
  auto down = RandomBytes(kBytes, 8);

  // Target to server: the target writes, the server receives messages of at most 65536 bytes.
  std::thread writer([&, fd = fd.get()] { WriteFully(fd, up); });
  // Server to target in odd-sized messages.
  std::thread sender([&, data = data] {
    // Sizes cycle through 1, 70000, 4096, 65536 and 12345 bytes, and the last piece is cut down to
    // what is left. For example, the first pass sends 1 byte at offset 0, then 70000 at offset 1.
    std::size_t sizes[] = {1, 70000, 4096, 65536, 12345};
    for (std::size_t off = 0, i = 0; off < down.size(); ++i) {
      std::size_t n = std::min(sizes[i % 5], down.size() - off);
      if (!data->Send(std::span(down).subspan(off, n))) return;
      off += n;
    }
  });
  // The main thread reads the target end and then drains the server side while the two threads
  // write.
  std::vector<std::uint8_t> atTarget = ReadBytes(fd.get(), kBytes);
  Digest atServer;
  std::size_t received = 0;
  bool sizesOk = true;
  while (received < kBytes) {
    auto message = data->Receive(20s);
    if (!message) break;
    // Every message the server gets must be non-empty and at most 65536 bytes. The content is
    // hashed as it arrives rather than stored.
    sizesOk = sizesOk && !message->empty() && message->size() <= 65536;
    atServer.Add(*message);
    received += message->size();
  }
  writer.join();
  sender.join();
  EXPECT_TRUE(sizesOk);
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(atServer.Hex(), Sha256(up));
  EXPECT_EQ(Sha256(atTarget), Sha256(down));
}

TEST_F(TcpRelayTest, TargetCloseEndsTheDataConnectionWithinASecond) {
  Connect();
  target.Listen();
  // The baseline is taken before the relay opens, so DescriptorsBackTo below shows the relay
  // released everything it opened.
  int baseline = OpenDescriptors();
  auto [fd, data] = Relay("conn-2");
  ASSERT_TRUE(data);
  auto tail = RandomBytes(100000, 3);
  WriteFully(fd.get(), tail);
  // The target end is closed right after writing, yet all 100000 bytes already sent must still
  // reach the server before the data connection closes.
  fd.reset();
  auto start = std::chrono::steady_clock::now();
  Digest got;
  std::size_t n = 0;
  while (auto message = data->Receive(5s)) {
    got.Add(*message);
    n += message->size();
  }
  EXPECT_TRUE(data->WaitClosed(2s));
  // Timing starts at the close, so draining and closing together must take under 1.5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(n, tail.size());
  EXPECT_EQ(got.Hex(), Sha256(tail));
  // EOF from the target is logged at ERROR level as a target read error, and is followed by the
  // close of the target connection.
  EXPECT_TRUE(LogRecorder::Get().WaitFor("[ERROR] Connection[conn-2]: Target read error: EOF"));
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Connection[conn-2]: closed target connection"));
  EXPECT_TRUE(Eventually([&] { return client->ActiveConnections() == 0; }));
  EXPECT_TRUE(DescriptorsBackTo(baseline));
}

TEST_F(TcpRelayTest, ServerCloseEndsTheTarget) {
  struct Case {
    std::uint16_t code;
    bool logged;
  };
  Connect();
  target.Listen();
  // Close code 1000 must not produce a "Server read error" log line, while 1011 must.
  for (auto [code, logged] : {Case{1000, false}, Case{1011, true}}) {
    SCOPED_TRACE(code);
    // The recorder is cleared on each round, so Contains sees only this round's log.
    LogRecorder::Get().Clear();
    std::string id = "close-" + std::to_string(code);
    auto [fd, data] = Relay(id);
    ASSERT_TRUE(data);
    // The target is sending while the server goes away.
    std::thread writer([fd = fd.get()] {
      auto chunk = RandomBytes(65536);
      for (int i = 0; i < 64; ++i) WriteFully(fd, chunk);
    });
    data->Close(code);
    // Data that is still arriving is skipped, and only EOF or a reset on the target socket counts.
    EXPECT_TRUE(SeesEnd(fd.get(), 2s));
    ::shutdown(fd.get(), SHUT_RDWR);
    // The shutdown above makes any blocked send in the writer fail, so this join cannot hang.
    writer.join();
    EXPECT_TRUE(LogRecorder::Get().WaitFor("Connection[" + id + "]: closed server connection"));
    EXPECT_EQ(LogRecorder::Get().Contains("Server read error"), logged) << LogRecorder::Get().All();
    EXPECT_TRUE(Eventually([&] { return client->ActiveConnections() == 0; }));
  }
}

TEST_F(TcpRelayTest, IdsAreEscapedAsOnePathSegment) {
  Connect();
  target.Listen();
  // These ids hold a slash, a space, a percent sign and other reserved characters, plus one made
  // only of unreserved characters.
  for (std::string id : {"a/b", "with space", "100%", "q?x;y,z#", "plain-id_1.2~"}) {
    SCOPED_TRACE(id);
    auto [fd, data] = Relay(id);
    ASSERT_TRUE(data);
    std::string path = data->UpgradeRequest().path;
    // The first slash at or after index 1 must be the one that ends the base path. For example,
    // "/extender-service/a%2Fb" has it at index 17, the length of "/extender-service", so the id
    // forms no extra segment.
    EXPECT_EQ(path.find('/', 1), std::string(devserver::RelayServer::kBasePath).size()) << path;
    EXPECT_EQ(path.find(' '), std::string::npos);
    EXPECT_EQ(devserver::UnescapePath(path), std::string(devserver::RelayServer::kBasePath) + "/" + id);
  }
  // The server's request log holds the raw paths, which are checked for the exact percent-encoding
  // of three of the ids.
  auto requests = server.Server().Requests();
  std::vector<std::string> paths;
  for (const auto& r : requests) paths.push_back(r.path);
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/extender-service/a%2Fb"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/extender-service/with%20space"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "/extender-service/100%25"), paths.end());
}

TEST_F(TcpRelayTest, DuplicateIdIsRefusedAndTheLiveRelayIsUntouched) {
  Connect();
  target.Listen();
  auto [fd, data] = Relay("dup");
  ASSERT_TRUE(data);
  auto second = server.Dial("dup", "tcp", target.Address());
  ASSERT_TRUE(second);
  // The second dial with a live id gets a refusal status. The first relay is still counted once
  // and still carries data to the target.
  EXPECT_EQ(second->Status, "Connection dup already exists");
  EXPECT_EQ(client->ActiveConnections(), 1u);
  auto hello = devserver::Bytes("still here");
  ASSERT_TRUE(data->Send(hello));
  EXPECT_EQ(ReadBytes(fd.get(), hello.size()), hello);
}

// The cookie that pins the control connection to its server instance goes with every data
// connection too.
TEST_F(TcpRelayTest, DataConnectionCarriesTheSessionCookie) {
  auto p = Params();
  // The cookie given in the parameters must appear in the data connection's upgrade request as
  // name=value.
  p.Cookie = haresolver::Cookie{"LB", "instance-2"};
  Connect(p);
  target.Listen();
  auto [fd, data] = Relay("cookie");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->UpgradeRequest().Header("Cookie"), "LB=instance-2");
}

std::string OwnNonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (auto* a = list; a && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // The top octet of the address in host order picks out 127.x.x.x loopback addresses.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

// A target listening on every address, so that only the policy keeps a dial from reaching it.
class AnyAddressPeer {
 public:
  // A zeroed sockaddr_in binds to INADDR_ANY on an ephemeral port, so the listener is reachable on
  // loopback, on the unspecified address and on the host's own interface address.
  AnyAddressPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 16);
  }
  int Port() const { return testsupport::BoundPort(fd_.get()); }
  // A pending connection on the listener means some dial reached it. A 0 ms time-out just polls.
  bool Pending(std::chrono::milliseconds timeout) { return testsupport::Readable(fd_.get(), timeout); }

 private:
  Fd fd_;
};

struct Refusal {
  std::string name;
  std::function<void(extender::ClientParameters&, devserver::RegistrationPlan&)> setup;
  std::string network;
  std::function<std::string(int port)> address;
  // A non-empty status is compared whole. Otherwise statusPart only has to occur somewhere in the
  // reply.
  std::string status;  // the exact DialReply status, or
  std::string statusPart;  // a part of it
};

TEST_F(TcpRelayTest, RefusedDialsAreAnsweredAndLeaveNothingBehind) {
  std::string own = OwnNonLoopbackAddress();
  auto none = [](extender::ClientParameters&, devserver::RegistrationPlan&) {};
  // at builds an address function that joins a fixed host with the listener's port, which is only
  // known once the listener exists.
  auto at = [](std::string host) { return [host](int port) { return host + ":" + std::to_string(port); }; };
  std::vector<Refusal> cases = {
      {"unspecified address", none, "tcp", at("0.0.0.0"), "invalid address", ""},
      {"loopback not allowed", [](auto& p, auto&) { p.AllowLoopBackTarget = false; }, "tcp", at("127.0.0.1"),
       "administratively prohibited", ""},
      {"name of loopback not allowed", [](auto& p, auto&) { p.AllowLoopBackTarget = false; }, "tcp", at("localhost"),
       "administratively prohibited", ""},
      {"deny list", [](auto& p, auto&) { p.TargetBlacklist = "10.1.2.3, 127.0.0.0/24"; }, "tcp", at("127.0.0.1"),
       "administratively prohibited", ""},
      {"outside the allowed subnets", [](auto&, auto& r) { r.subnets = {"10.0.0.0/8"}; }, "tcp", at("127.0.0.1"),
       "Target 127.0.0.1 does not match any allowed subnet", ""},
      {"allowed subnet that does not parse", [](auto&, auto& r) { r.subnets = {"127.0.0.0/8", "10.0.0.0/33"}; },
       "tcp", at("127.0.0.1"), "Failed to parse allowed subnets", ""},
      {"unresolvable name", [](auto&, auto& r) { r.subnets = {"0.0.0.0/0"}; }, "tcp", at("no-such-host.invalid"),
       "Failed to resolve target no-such-host.invalid", ""},
      {"unsupported network", none, "sctp", at("127.0.0.1"), "unsupported network sctp", ""},
      {"no port", none, "tcp", [](int) { return std::string("127.0.0.1"); }, "", "missing or invalid port"},
  };
  // The own-interface case is added only when the host has a non-loopback IPv4 address.
  if (!own.empty()) {
    cases.push_back({"own interface address", none, "tcp", at(own), "administratively prohibited", ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own relay server, client and registration plan, so one case's settings
    // cannot carry into the next.
    devserver::RelayServer local;
    extender::ClientParameters p;
    devserver::RegistrationPlan plan;
    p.BaseURL = local.BaseUrl();
    p.TrustAnchorCertificate = local.CaPem();
    // Loopback is allowed by default, and the loopback-ban cases turn it off in their setup, which
    // runs afterwards.
    p.AllowLoopBackTarget = true;
    c.setup(p, plan);
    local.SetRegistration(plan);
    auto [agent, err] = devserver::RunSync(extender::NewClient(p));
    ASSERT_FALSE(err) << err.Message();
    // Run is spawned on the shared io context. The end of the case closes the client and waits up
    // to 5 s for it.
    auto run = boost::asio::co_spawn(net::Io(), agent->Run(), boost::asio::use_future);
    ASSERT_TRUE(local.WaitRegistered());
    // The listener is created after the baseline, which is why the check below allows one extra
    // descriptor.
    int baseline = OpenDescriptors();

    AnyAddressPeer listener;
    auto reply = local.Dial("refused", c.network, c.address(listener.Port()));
    ASSERT_TRUE(reply);
    if (!c.status.empty()) {
      EXPECT_EQ(reply->Status, c.status);
    } else {
      EXPECT_NE(reply->Status.find(c.statusPart), std::string::npos) << reply->Status;
    }
    // Besides the status, nothing may have reached the target, no data connection may have opened
    // and no relay may be counted.
    EXPECT_FALSE(listener.Pending(0ms)) << "the target was connected to";
    EXPECT_EQ(local.DataConnectionsOpened(), 0);
    EXPECT_EQ(agent->ActiveConnections(), 0u);
    EXPECT_TRUE(LogRecorder::Get().Contains("Connection[refused]: connect to target " + c.network + "/"));
    EXPECT_TRUE(DescriptorsBackTo(baseline + 1));  // the listener's own descriptor
    devserver::RunSync(agent->Close());
    run.wait_for(5s);
  }
}

TEST_F(TcpRelayTest, FailuresAfterTheTargetConnectedCloseIt) {
  struct Case {
    std::string name;
    devserver::TargetRegistrationPlan plan;
    std::string statusPart;
  };
  // Each plan makes the server's target-registration step fail in its own way: a refusal, a
  // dropped data connection, an unexpected frame, an oversized reply, or a reply that fails to
  // decode.
  std::vector<Case> cases = {
      {"target registration refused", {.success = false, .message = "unknown connection"}, "unknown connection"},
      {"data connection dropped", {.drop = true}, "Failed to receive target registration reply"},
      {"wrong reply", {.raw = devserver::Frame{3, {}}},
       "Received unexpected message while waiting for target registration reply"},
      {"reply too long", {.raw = devserver::Frame{5, std::vector<std::uint8_t>(16385)}}, "Too long target registration reply"},
      {"reply of another version", {.raw = devserver::Frame{5, {0, 0, 0, 2, 1, 0, 0, 0, 0}}},
       "Failed to decode target registration reply: unsupported protocol version 2"},
      {"undecodable reply", {.raw = devserver::Frame{5, {0, 0, 0, 1, 1, 0, 0}}}, "Failed to decode target registration reply: "},
  };
  Connect();
  target.Listen();
  int baseline = OpenDescriptors();
  // Each case dials with an id built from its name, so its log lines can be told apart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetTargetRegistration(c.plan);
    auto reply = server.Dial("late-" + c.name, "tcp", target.Address());
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->Status.find(c.statusPart), std::string::npos) << reply->Status;
    // These failures come after the client has connected to the target, so an accept must succeed.
    // SeesEof then shows that the client closed that socket.
    Fd fd = target.Accept(2s);
    ASSERT_GE(fd.get(), 0) << "the target is connected before the data connection";
    EXPECT_TRUE(SeesEof(fd.get(), 2s));
    EXPECT_EQ(client->ActiveConnections(), 0u);
    EXPECT_TRUE(LogRecorder::Get().Contains("Connection[late-" + c.name + "]: Registration failed: "));
  }
  // One baseline covers all cases, so every failed registration must release both its target
  // socket and its data connection.
  EXPECT_TRUE(DescriptorsBackTo(baseline));
}

// Web-application dials go to the agent's own containers: no subnet test, the Carrier's own
// reply on success, and the plain dial reply on failure.
TEST_F(TcpRelayTest, CarrierDials) {
  namespace proto = extender_protocol;
  struct Case {
    bool allowLoopback;
    std::uint8_t frame;
    std::string status;
  };
  target.Listen();
  for (auto [allowLoopback, frame, status] :
       {Case{true, proto::MSG_CARRIER_DIAL_REPLY, ""}, Case{false, proto::MSG_DIAL_REPLY, "administratively prohibited"}}) {
    SCOPED_TRACE(allowLoopback);
    server.SetRegistration({.subnets = {"10.0.0.0/8"}});
    auto p = Params();
    p.AllowLoopBackTarget = allowLoopback;
    p.CarrierFileTransferEnabled = true;
    Connect(p);
    proto::DialRequest request{1, "web-1", "tcp", target.Address()};
    // continueProcessDialRequest is called directly on a strand of the shared io context, with
    // true as its third argument. A non-null record is expected exactly when the dial should
    // succeed.
    auto record = boost::asio::co_spawn(boost::asio::make_strand(net::Io()),
                                        extender::continueProcessDialRequest(client, request, true),
                                        boost::asio::use_future)
                      .get();
    EXPECT_EQ(record != nullptr, status.empty());
    auto reply = server.ReadControl();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->number, frame);
    // On success, the control channel carries the carrier reply with the expected fields, and the
    // target sees a connection.
    if (frame == proto::MSG_CARRIER_DIAL_REPLY) {
      proto::CarrierDialReply carrier;
      ASSERT_FALSE(secsh::Unmarshal(reply->payload, carrier));
      EXPECT_EQ(carrier, (proto::CarrierDialReply{101, "web-1", "", true}));
      EXPECT_GE(target.Accept(2s).get(), 0);
    } else {
      proto::DialReply plain;
      ASSERT_FALSE(secsh::Unmarshal(reply->payload, plain));
      EXPECT_EQ(plain, (proto::DialReply{1, "web-1", status}));
    }
    // Each round closes its client and waits for its run, so the next Connect starts a new one.
    devserver::RunSync(client->Close());
    running.wait_for(5s);
  }
}

// A name with two addresses: the subnet test wants both inside, the address filter lets the
// dial use only the ones it allows.
TEST_F(TcpRelayTest, NameWithSeveralAddresses) {
  // The test needs the private hosts entries that give multi.test its addresses, and is skipped
  // without them.
  if (!HasPrivateHosts()) GTEST_SKIP() << "no private /etc/hosts";
  target.Listen();  // on 127.0.0.1 only
  std::string address = "multi.test:" + std::to_string(target.Port());

  auto p = Params();
  p.TargetBlacklist = "127.0.0.2";
  Connect(p);
  auto reply = server.Dial("multi-deny", "tcp", address);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "");
  EXPECT_GE(target.Accept(2s).get(), 0);

  server.SetRegistration({.subnets = {"127.0.0.1/32"}});
  devserver::RunSync(client->Close());
  running.wait_for(5s);
  Connect(Params());
  reply = server.Dial("multi-subnet", "tcp", address);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "Target 127.0.0.2 does not match any allowed subnet");
}

TEST_F(TcpRelayTest, RefusedTargetConnectionIsReportedWithTheConnectError) {
  Connect();
  // target was never told to Listen, so the connect is refused and the system's error text ends up
  // in the dial status.
  auto reply = server.Dial("nobody", "tcp", target.Address());  // bound, not listening
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "dial tcp " + target.Address() + ": connect: Connection refused");
  EXPECT_EQ(server.DataConnectionsOpened(), 0);
  EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[nobody]: connect to target tcp/" + target.Address() +
                                          " failed: dial tcp"));
}

}  // namespace
