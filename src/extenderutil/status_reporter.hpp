#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "extenderutil/supervisor_clock.hpp"

namespace extenderutil {

// Starts the task that sends an empty status report to every HA instance of the registry each
// status_reporting_interval_sec seconds (30 by default, never when 0 or less).
void startStatusReporting(boost::asio::any_io_executor ex, std::shared_ptr<Clock> clock);

}  // namespace extenderutil
