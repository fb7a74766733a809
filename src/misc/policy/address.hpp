#pragma once

#include <boost/asio/ip/address.hpp>

#include "hostport/ip.hpp"

namespace misc {

// The address without its IPv6 scope.
hostport::IP FromAsio(const boost::asio::ip::address& address);

}  // namespace misc
