#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "errors/error.hpp"

namespace metrics {

// The listener's address from its setting: "host:port" with an IP address as host (IPv6 in
// brackets), or a port alone (":9464" or "9464"), which means loopback. Port 0 takes any free port.
errors::Result<boost::asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);

}  // namespace metrics
