/*
 * Runs a detached loop that, once per configured interval, sends an empty status report through
 * every connection filed in the HA registry.
 */
#include "extenderutil/status_reporter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "config/config.hpp"
#include "extenderutil/ha_registry.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace extenderutil {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> reportStatus(std::shared_ptr<Clock> clock) {
  // The interval is read once, when the task starts.
  auto interval = config::GetIntWithDefault("status_reporting_interval_sec", 30);
  if (interval <= 0) {
    logging::Debugf("Status reporting is disabled");
    co_return;
  }
  for (;;) {
    co_await clock->SleepUntil(Later(clock->Now(), std::chrono::seconds(interval)));
    logging::Debugf("Sending status report");
    // The entries are a copy, so no registry lock is held while the reports are awaited one after
    // another; the next sleep starts only after the last report.
    for (const auto& entry : AppIdEntries()) {
      logging::Debugf("Service identifier: %s", textfmt::Clip(entry.ServiceIdentifier));
      co_await entry.Conn->StatusUpdate("");
    }
  }
}

}  // namespace

void startStatusReporting(asio::any_io_executor ex, std::shared_ptr<Clock> clock) {
  asio::co_spawn(ex, reportStatus(std::move(clock)), asio::detached);
}

}  // namespace extenderutil
