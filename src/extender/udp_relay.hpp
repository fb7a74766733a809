#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "errors/error.hpp"
#include "extender/udp_socket_cache.hpp"

namespace extender {

class clientTargetConnection;

// Opens a UDP socket connected to `target` and adds it to the cache. When no descriptor or no
// local port is left, the least recently used socket of the cache is closed to make room and
// an attempt is used up; any other failure is returned at once.
errors::Result<std::shared_ptr<UdpTargetSocket>> dialUDP(UdpSocketCache& cache, const boost::asio::any_io_executor& strand,
                                                         const boost::asio::ip::udp::endpoint& target, int attempts);

// Starts the server-to-target direction on the record's strand; it opens a socket, with a
// receiver of its own, for each server-side peer.
void startUDPRelay(const std::shared_ptr<clientTargetConnection>& record);

}  // namespace extender
