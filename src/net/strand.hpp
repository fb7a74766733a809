#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace net {

// A new strand on the io_context beneath `executor`, not on `executor` itself: a strand made on
// another strand runs every handler through both, and one that wraps a strand of an
// any_io_executor is too big for an any_io_executor to hold in place, so every copy and every
// tracked-work request of it costs an allocation.
boost::asio::any_io_executor NewStrand(const boost::asio::any_io_executor& executor);

}  // namespace net
