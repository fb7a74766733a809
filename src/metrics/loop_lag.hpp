#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

#include "metrics/registry.hpp"

namespace metrics {

// Every `period`, measures how late `executor` runs a timer that is due: the time ready work
// waits until an io thread is free. Each lag goes to `registry`; one over a second, when every io
// thread was held that long, is logged as a warning.
void StartLoopLagProbe(const boost::asio::any_io_executor& executor, Registry& registry,
                       std::chrono::milliseconds period);

}  // namespace metrics
