#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>

#include "errors/error.hpp"
#include "metrics/registry.hpp"

namespace metrics {

struct ListenerLimits {
  // For the whole request head, and again for the answer's write.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  // The request line and header fields together; a request with a body is refused.
  std::size_t headerBytes = 8192;
  // Connections beyond this are closed as they are accepted.
  std::size_t connections = 64;
};

// Serves /metrics and /healthz from `registry` on `endpoint`, one request per connection, as
// tasks on `executor` for the rest of its life. Gives the address it listens on (port 0 takes a
// free one) or the error of opening it.
errors::Result<boost::asio::ip::tcp::endpoint> StartListener(const boost::asio::any_io_executor& executor,
                                                             const boost::asio::ip::tcp::endpoint& endpoint,
                                                             const Registry& registry, ListenerLimits limits = {});

}  // namespace metrics
