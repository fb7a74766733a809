#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string_view>

#include "errors/error.hpp"
#include "net/proxy_env.hpp"

namespace net {

// Asks the proxy at the other end of `socket` for a tunnel to hostPort with HTTP CONNECT. On
// success the socket carries the tunnel.
boost::asio::awaitable<errors::Error> ProxyConnect(boost::asio::ip::tcp::socket& socket, const HttpProxy& proxy,
                                                   std::string_view hostPort);

}  // namespace net
