#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace resolver {

using Addresses = std::vector<boost::asio::ip::address>;

// One lookup of `name` by c-ares, driven on a strand of `ex`: Asio watches its sockets and
// times its retries, so no thread waits for a name server. It reads /etc/hosts and
// /etc/resolv.conf as the system resolver does, and gives up at `deadline` (`limit` after its
// start, for the message).
boost::asio::awaitable<errors::Result<Addresses>> AresLookup(const boost::asio::any_io_executor& ex, std::string name,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             std::chrono::steady_clock::duration limit);

}  // namespace resolver
