#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "errors/error.hpp"

namespace extender {

class Client;

// Answers a dial on the control connection: DialReply (frame 1) or, for a successful web
// application dial, CarrierDialReply (frame 7).
boost::asio::awaitable<errors::Error> sendDialStatus(Client& client, std::string id, std::string status);
boost::asio::awaitable<errors::Error> sendCarrierDialStatus(Client& client, std::string id, std::string status);

}  // namespace extender
