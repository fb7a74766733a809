#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/dev_peer.hpp"

// For the development server's own sources: one connection's TLS handshake and WebSocket
// upgrade. Kept with Peer, so that one source instantiates the WebSocket stream.
namespace devserver {

// Hears the upgrade request before it is answered and returns the Set-Cookie values.
using OnRequest = std::function<std::vector<std::string>(const Request&)>;

// The peer of an upgraded connection; none when the client gave up on the way.
asio::awaitable<std::shared_ptr<Peer>> Upgrade(asio::ip::tcp::socket socket, asio::ssl::context& tls,
                                               OnRequest onRequest);

}  // namespace devserver
