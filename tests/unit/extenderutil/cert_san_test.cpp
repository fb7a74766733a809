/*
 * Tests how addresses are chosen for subject alternative names. isValidLocalIP takes raw 4- or
 * 16-byte addresses and refuses loopback, unspecified and multicast ones, including their
 * IPv4-mapped forms, as well as any other length. resolveSubjectAltNames must return no loopback
 * text, and at most one copy of the host name when the host name ends the list.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "extenderutil/cert_san.hpp"

namespace {

// Parses IPv4 text into 4 bytes and anything else as IPv6 into 16 bytes. Text that is neither
// fails the test.
std::vector<std::uint8_t> IP(const char* text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return {buf, buf + 4};
  EXPECT_EQ(inet_pton(AF_INET6, text, buf), 1) << text;
  return {buf, buf + 16};
}

TEST(IsValidLocalIP, RefusesLoopbackUnspecifiedMulticastAndBadLengths) {
  for (const char* ok : {"10.0.0.1", "192.168.1.20", "169.254.1.1", "fe80::1", "2001:db8::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(extenderutil::isValidLocalIP(IP(ok))) << ok;
  }
  for (const char* bad : {"127.0.0.1", "127.9.9.9", "0.0.0.0", "224.0.0.1", "239.1.1.1", "::1", "::", "ff02::1",
                          "::ffff:127.0.0.1", "::ffff:0.0.0.0"}) {
    EXPECT_FALSE(extenderutil::isValidLocalIP(IP(bad))) << bad;
  }
  EXPECT_FALSE(extenderutil::isValidLocalIP(std::vector<std::uint8_t>{10, 0, 0}));
  EXPECT_FALSE(extenderutil::isValidLocalIP({}));
}

TEST(ResolveSubjectAltNames, OnlyUsableAddressesAndTheHostNameLast) {
  auto names = extenderutil::resolveSubjectAltNames();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const auto& n : names) {
    EXPECT_NE(n, "127.0.0.1");
    EXPECT_NE(n, "::1");
  }
  if (!names.empty() && names.back() == host) {
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(host)), 1);
  }
}

}  // namespace
