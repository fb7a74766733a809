#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

namespace containers {

// The runtime's version text for status reports ("Client: 4.3.1 Server: 4.3.1"), from the
// executable at `path`; empty, with the reason logged, when it cannot be had.
boost::asio::awaitable<std::string> ResolveDockerVersion(std::string path,
                                                         std::chrono::steady_clock::duration limit);

}  // namespace containers
