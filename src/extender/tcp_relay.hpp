#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "errors/error.hpp"

namespace extender {

class clientTargetConnection;

// Connects the record to the first of its target's allowed addresses that answers; the
// connected peer is checked against the policy again. On success the connection is the
// record's `tcpTarget`.
boost::asio::awaitable<errors::Error> connectTargetTCP(std::shared_ptr<clientTargetConnection> record,
                                                       std::vector<boost::asio::ip::tcp::endpoint> endpoints);

// Starts both copying directions on the record's strand.
void startTCPRelay(const std::shared_ptr<clientTargetConnection>& record);

}  // namespace extender
