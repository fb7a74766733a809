#include "misc/policy/ip_filter.hpp"

#include <gtest/gtest.h>

#include "misc/policy/interface_addrs.hpp"

namespace {

namespace ip = boost::asio::ip;

std::string CheckText(const misc::IPFilter& filter, const char* address) {
  return filter.Check(ip::make_address(address)).Message();
}

misc::IPFilter Filter(bool loopback, bool local, std::string_view denyList) {
  auto [filter, err] = misc::NewIPFilter(loopback, local, denyList);
  EXPECT_FALSE(err) << err.Message();
  return filter;
}

TEST(NewIPFilter, ReadsAddressesAndNetworksAndRefusesTheRest) {
  for (const char* good : {"", "10.1.2.3", " 10.1.2.3 , 192.168.0.0/16 ", "fd00::/8", "::ffff:10.0.0.1",
                           "10.1.2.3/8", "10.0.0.0/008"}) {
    EXPECT_FALSE(misc::NewIPFilter(false, false, good).err) << good;
  }
  struct Case {
    const char* list;
    const char* error;
  } bad[] = {
      {"10.1.2.3,", "invalid CIDR address: "},
      {"10.1.2.3, ,10.1.2.4", "invalid CIDR address: "},
      {"host.example", "invalid CIDR address: host.example"},
      {"10.0.0.0/33", "invalid CIDR address: 10.0.0.0/33"},
      {"fd00::/129", "invalid CIDR address: fd00::/129"},
      {"10.0.0.0/", "invalid CIDR address: 10.0.0.0/"},
      {"10.0.0.0/-1", "invalid CIDR address: 10.0.0.0/-1"},
      {"10.0.0/8", "invalid CIDR address: 10.0.0/8"},
      {"10.1.2.3, 10.0.0.0/x, 300.0.0.0/8", "invalid CIDR address: 10.0.0.0/x"},
  };
  for (const auto& c : bad) EXPECT_EQ(misc::NewIPFilter(false, false, c.list).err.Message(), c.error) << c.list;
}

TEST(IPFilter, UnspecifiedAddressesAreInvalidWhateverTheSettings) {
  for (bool allowAll : {false, true}) {
    auto filter = Filter(allowAll, allowAll, "");
    EXPECT_EQ(CheckText(filter, "0.0.0.0"), "invalid address");
    EXPECT_EQ(CheckText(filter, "::"), "invalid address");
    EXPECT_EQ(CheckText(filter, "::ffff:0.0.0.0"), "invalid address");
  }
}

TEST(IPFilter, LoopbackIsRefusedUnlessAllowed) {
  for (const char* address : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(CheckText(Filter(false, false, ""), address), "administratively prohibited") << address;
    EXPECT_EQ(CheckText(Filter(false, true, ""), address), "administratively prohibited") << address;
    // 127.0.0.1 is an interface address too; allowing loopback alone is enough.
    EXPECT_EQ(CheckText(Filter(true, false, ""), address), "") << address;
  }
  EXPECT_EQ(CheckText(Filter(true, false, "127.0.0.0/8"), "127.0.0.1"), "administratively prohibited");
}

TEST(IPFilter, OwnInterfaceAddressesAreRefusedUnlessAllowed) {
  auto [own, err] = misc::InterfaceAddrs();
  ASSERT_FALSE(err) << err.Message();
  const hostport::IP* address = nullptr;
  for (const auto& a : own) {
    if (!a.IsLoopback() && !a.IsUnspecified()) address = &a;
  }
  if (!address) GTEST_SKIP() << "this host has no address besides loopback";
  ip::address mine = ip::make_address(address->String());

  EXPECT_EQ(Filter(true, false, "").Check(mine).Message(), "administratively prohibited") << mine;
  EXPECT_FALSE(Filter(false, true, "").Check(mine)) << mine;
  if (mine.is_v4()) {
    auto mapped = ip::make_address_v6(ip::v4_mapped, mine.to_v4());
    EXPECT_EQ(Filter(true, false, "").Check(ip::address(mapped)).Message(), "administratively prohibited");
  }
}

TEST(IPFilter, DenyListRefusesItsAddressesAndNetworks) {
  auto filter = Filter(false, true, "10.1.2.3, 192.168.0.0/16, fd00:1::/32");
  struct Case {
    const char* address;
    const char* result;
  } cases[] = {
      {"10.1.2.3", "administratively prohibited"},
      {"::ffff:10.1.2.3", "administratively prohibited"},
      {"192.168.5.5", "administratively prohibited"},
      {"192.168.255.255", "administratively prohibited"},
      {"fd00:1:2::5", "administratively prohibited"},
      {"10.1.2.4", ""},
      {"192.169.0.1", ""},
      {"fd00:2::5", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckText(filter, c.address), c.result) << c.address;

  auto endpoint = ip::tcp::endpoint(ip::make_address("192.168.1.1"), 22);
  EXPECT_EQ(filter.Check(endpoint).Message(), "administratively prohibited");
  EXPECT_FALSE(filter.Check(ip::udp::endpoint(ip::make_address("10.1.2.4"), 53)));
}

TEST(IPFilter, IPv4AndIPv6NetworksDoNotOverlap) {
  // An IPv6 network never holds IPv4 addresses, even ::/0, and the reverse.
  auto filter = Filter(false, true, "::/0");
  EXPECT_EQ(CheckText(filter, "10.0.0.1"), "");
  EXPECT_EQ(CheckText(filter, "2001:db8::1"), "administratively prohibited");
  auto ipv4 = Filter(false, true, "0.0.0.0/0");
  EXPECT_EQ(CheckText(ipv4, "2001:db8::1"), "");
  EXPECT_EQ(CheckText(ipv4, "10.0.0.1"), "administratively prohibited");
  // A mapped network is an IPv4 one.
  auto mapped = Filter(false, true, "::ffff:10.0.0.0/104");
  EXPECT_EQ(CheckText(mapped, "10.9.9.9"), "administratively prohibited");
  EXPECT_EQ(CheckText(mapped, "11.0.0.1"), "");
}

}  // namespace
