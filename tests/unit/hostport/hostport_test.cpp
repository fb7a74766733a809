/*
 * Checks hostport's splitting of "host:port" texts, its canonical rendering of IP hosts, the
 * extender prefix before a slash, and ParseIP's acceptance of bare IPv4 and IPv6 addresses.
 */
#include "hostport/hostport.hpp"

#include <gtest/gtest.h>

#include "hostport/ip.hpp"

namespace {

// Across these cases a port is split off only when the text after the last colon is nonempty and
// all digits, and never from an unbracketed IPv6 literal. Brackets are dropped only around
// nonempty contents. IP hosts come back canonical, with IPv4-mapped ones in dotted form, other
// hosts stay as written, and any extender prefix stays on the host.
TEST(Parse, SplitsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"10.0.0.1:22", "10.0.0.1", "22"},
      {"[fe80::1]:3389", "fe80::1", "3389"},
      {"fe80::1", "fe80::1", ""},  // an IPv6 literal is not split at its last colon
      {"::1", "::1", ""},
      {"2001:db8::1:22", "2001:db8::1:22", ""},
      {"::ffff:10.0.0.1", "10.0.0.1", ""},
      {"[::ffff:10.0.0.1]:22", "10.0.0.1", "22"},
      {"host.example", "host.example", ""},
      {"host.example:443", "host.example", "443"},
      {"[host.example]:443", "host.example", "443"},
      {"[fe80::1]", "fe80::1", ""},
      {"[]:22", "[]", "22"},
      {"host:", "host:", ""},
      {"host:ssh", "host:ssh", ""},
      {"host:22a", "host:22a", ""},
      {":22", "", "22"},
      {"host:0022", "host", "0022"},
      {"a:b:22", "a:b", "22"},
      {"", "", ""},
      // Canonical IP texts.
      {"[2001:0DB8:0000:0000:0000:0000:0000:0001]:80", "2001:db8::1", "80"},
      {"[2001:db8:0:1:0:0:0:1]:80", "2001:db8:0:1::1", "80"},  // the longer zero run is the one cut
      {"[2001:db8:0:0:1:0:0:1]:80", "2001:db8::1:0:0:1", "80"},  // on a tie the first run is cut
      {"[2001:db8:0:1:1:1:1:1]:80", "2001:db8:0:1:1:1:1:1", "80"},  // a single zero group stays
      {"[::102:304]:80", "::102:304", "80"},  // IPv4-compatible stays in hex
      {"[0:0:0:0:0:ffff:a00:1]:80", "10.0.0.1", "80"},
      {"010.0.0.1:22", "010.0.0.1", "22"},  // not an address, so kept as written
      // Extender prefixes.
      {"site1/10.0.0.5:22", "site1/10.0.0.5", "22"},
      {"site1/[::ffff:10.0.0.5]:22", "site1/10.0.0.5", "22"},
      {"site1/fe80::1", "site1/fe80::1", ""},
      {"site1/host", "site1/host", ""},
      {"a:b/c:1", "a:b/c", "1"},
      {"/x:1", "/x", "1"},
  };
  for (const auto& c : cases) {
    auto [host, port] = hostport::Parse(c.text);
    EXPECT_EQ(host, c.host) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
  }
}

// "a:b/c:1" and "/x" yield no prefix, because the text before the first slash holds a colon or is
// empty; "site1/" gives an empty rest.
TEST(ParseExtenderPrefix, TakesTheTextBeforeTheFirstSlashWithoutColon) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* rest;
  } cases[] = {
      {"site1/10.0.0.5:22", "site1", "10.0.0.5:22"},
      {"a/b/c", "a", "b/c"},
      {"a:b/c:1", "", "a:b/c:1"},
      {"/x", "", "/x"},
      {"site1/", "site1", ""},
      {"plain:22", "", "plain:22"},
  };
  for (const auto& c : cases) {
    auto [prefix, rest] = hostport::ParseExtenderPrefix(c.text);
    EXPECT_EQ(prefix, c.prefix) << c.text;
    EXPECT_EQ(rest, c.rest) << c.text;
  }
}

TEST(ParseIP, AcceptsOnlyPlainAddresses) {
  for (const char* text : {"1.2.3.4", "255.255.255.255", "::", "fe80::1", "::ffff:1.2.3.4", "FE80::A"}) {
    EXPECT_TRUE(hostport::ParseIP(text)) << text;
  }
  // Leading zeros, a trailing space, a zone suffix, brackets, a prefix length and too many groups
  // are each refused.
  for (const char* text : {"", "1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4 ", "fe80::1%eth0", "[::1]",
                           "1:2:3:4:5:6:7:8:9", "host", "1.2.3.4/8"}) {
    EXPECT_FALSE(hostport::ParseIP(text)) << text;
  }
  // The explicit length keeps the embedded NUL and the "x" in the view, so parsing must not stop
  // at the NUL and accept the first seven bytes.
  EXPECT_FALSE(hostport::ParseIP(std::string_view("1.2.3.4\0x", 9)));
}

TEST(ParseIP, MappedAddressesAreTheirIPv4Address) {
  auto mapped = hostport::ParseIP("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped);
  // An IPv4-mapped address compares equal to the plain IPv4 one and reports Is4, while "::" stays
  // IPv6 even though it is unspecified like its mapped form.
  EXPECT_EQ(*mapped, *hostport::ParseIP("127.0.0.1"));
  EXPECT_TRUE(mapped->Is4());
  EXPECT_TRUE(mapped->IsLoopback());
  EXPECT_TRUE(hostport::ParseIP("::1")->IsLoopback());
  EXPECT_FALSE(hostport::ParseIP("::2")->IsLoopback());
  EXPECT_TRUE(hostport::ParseIP("::ffff:0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(hostport::ParseIP("::")->IsUnspecified());
  EXPECT_FALSE(hostport::ParseIP("::")->Is4());
}

}  // namespace
