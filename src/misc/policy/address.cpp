/*
 * Converts a Boost.Asio address into hostport::IP: IPv4 through IP::V4, IPv6 by copying its 16
 * bytes, which leaves the scope out.
 */
#include "misc/policy/address.hpp"

namespace misc {

hostport::IP FromAsio(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    return hostport::IP::V4(b[0], b[1], b[2], b[3]);
  }
  hostport::IP ip;
  ip.bytes = address.to_v6().to_bytes();
  return ip;
}

}  // namespace misc
