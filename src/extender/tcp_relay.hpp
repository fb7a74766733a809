#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "errors/error.hpp"

namespace extender {

class clientTargetConnection;

// Connects the record to its TCP target: only to addresses that the address filter allows,
// and the connected peer is checked again. On success the connection is the record's
// `tcpTarget`.
boost::asio::awaitable<errors::Error> connectTargetTCP(std::shared_ptr<clientTargetConnection> record);

// Starts both copying directions on the record's strand.
void startTCPRelay(const std::shared_ptr<clientTargetConnection>& record);

}  // namespace extender
