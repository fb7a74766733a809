#pragma once

#include <string_view>

#include "errors/error.hpp"
#include "hostport/ip.hpp"

namespace misc {

// An IP network. Its prefix counts bits of the 16-byte form, so an IPv4 network a.b.c.d/n has
// 96 + n bits. IPv4 networks hold only IPv4 addresses and IPv6 networks only IPv6 ones.
struct IPNet {
  hostport::IP ip;
  int bits = 128;

  bool Contains(const hostport::IP& address) const;
};

// The network holding exactly this address.
IPNet SingleAddressNet(const hostport::IP& ip);

// Reads CIDR notation such as 10.0.0.0/8 or fd00::/64; host bits may be set.
errors::Result<IPNet> ParseCIDR(std::string_view text);

}  // namespace misc
