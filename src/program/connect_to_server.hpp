#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "errors/error.hpp"
#include "extender/client.hpp"

namespace program {

// Creates and registers the relay client of one service connection, and marks the process
// as connected.
boost::asio::awaitable<errors::Result<std::shared_ptr<extender::Client>>> connectToServer(
    extender::ClientParameters params);

}  // namespace program
