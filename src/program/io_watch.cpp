#include "program/io_watch.hpp"

#include <chrono>
#include <mutex>

#include "metrics/loop_lag.hpp"
#include "metrics/registry.hpp"
#include "net/runtime.hpp"
#include "program/service_manager.hpp"

namespace program {
namespace {

// Four wake-ups a second cost nothing measurable and place a stall to a quarter of a second.
constexpr std::chrono::milliseconds kLagProbePeriod{250};

}  // namespace

void WatchIoThreads() {
  static std::once_flag started;
  std::call_once(started, [] {
    metrics::StartLoopLagProbe(net::Io().get_executor(), metrics::Process(), kLagProbePeriod);
    ServiceManager().Start(net::Io().get_executor());
  });
}

}  // namespace program
