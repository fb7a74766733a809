/*
 * Checks the error text that syslogconn::Dial gives for bad networks and addresses, and checks
 * that a dialed TCP connection reports its own local address and passes written bytes through
 * unchanged.
 */
#include "syslogconn/conn.hpp"

#include <gtest/gtest.h>

#include "support/loopback_peers.hpp"

TEST(Dial, ErrorsNameTheNetworkAndAddress) {
  struct Case {
    const char* network;
    std::string address;
    std::string error;
  } cases[] = {
      {"sctp", "127.0.0.1:514", "dial sctp: unknown network sctp"},
      {"udp", "127.0.0.1", "dial udp 127.0.0.1: missing port in address"},
      {"unixgram", "", "dial unixgram : invalid socket path"},
      {"unix", std::string(200, 'a'), "dial unix " + std::string(200, 'a') + ": invalid socket path"},
      {"unixgram", "/nonexistent/log", "dial unixgram /nonexistent/log: connect: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto [conn, err] = syslogconn::Dial(c.network, c.address);
    EXPECT_FALSE(conn) << c.error;
    EXPECT_EQ(err.Message(), c.error);
  }
  // The resolver's reason varies from system to system, so only the prefix is compared; rfind at
  // position 0 is a starts-with test.
  auto [conn, err] = syslogconn::Dial("tcp", "no-such-host.invalid:514");
  EXPECT_FALSE(conn);
  EXPECT_EQ(err.Message().rfind("dial tcp no-such-host.invalid:514: lookup no-such-host.invalid: ", 0), 0u) << err.Message();
}

TEST(Dial, LocalAddressIsTheSocketsOwn) {
  testsupport::StreamPeer server;
  server.Listen();
  auto [conn, err] = syslogconn::Dial("tcp4", server.Address());
  ASSERT_FALSE(err) << err.Message();
  auto accepted = server.Accept();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(accepted.get(), reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(conn->LocalAddress(), "127.0.0.1:" + std::to_string(ntohs(peer.sin_port)));

  ASSERT_FALSE(conn->Write("one line\n"));
  EXPECT_EQ(testsupport::ReadLine(accepted.get()), "one line\n");
}
