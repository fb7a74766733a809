#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "hostport/ip.hpp"
#include "misc/policy/ipnet.hpp"

namespace misc {

// The address filter applied to the address a relay is actually connected to. Endpoints are
// typed as IP endpoints, so no other kind of address can reach it.
class IPFilter {
 public:
  IPFilter() = default;

  // No error when the address may be connected to; "invalid address" or
  // "administratively prohibited" otherwise, or the error of listing the interfaces.
  errors::Error Check(const boost::asio::ip::address& address) const;
  errors::Error Check(const boost::asio::ip::tcp::endpoint& endpoint) const { return Check(endpoint.address()); }
  errors::Error Check(const boost::asio::ip::udp::endpoint& endpoint) const { return Check(endpoint.address()); }

 private:
  friend errors::Result<IPFilter> NewIPFilter(bool, bool, std::string_view);
  errors::Error checkIP(const hostport::IP& ip) const;

  bool allowLoopBack_ = false;
  bool allowHostInterfaceAddrs_ = false;
  std::vector<IPNet> blacklist_;
};

// The deny list is a comma-separated list of addresses and CIDR networks; the first item that
// cannot be read (an empty one included) is the error.
errors::Result<IPFilter> NewIPFilter(bool allowLoopBack, bool allowHostInterfaceAddrs, std::string_view denyList);

}  // namespace misc
