#include "program/service_manager.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "logging/logging.hpp"
#include "metrics/registry.hpp"
#include "metrics/status_line.hpp"

namespace program {
namespace {

namespace asio = boost::asio;

// How often the state is refreshed when the manager asks for no watchdog.
constexpr std::chrono::seconds kStatePeriod{10};

}  // namespace

struct ServiceManagerLink::Shared {
  explicit Shared(servicenotify::Notifier n) : notifier(std::move(n)) {}
  // Sends `message` with the state when it changed since it was last sent.
  void Tell(std::string message);
  std::string State();

  const servicenotify::Notifier notifier;
  std::mutex m;
  bool ready = false;    // guarded by m
  std::string starting;  // guarded by m
  std::string told;      // the last state sent; guarded by m
  bool failing = false;  // the last send failed and was logged; guarded by m
};

asio::awaitable<void> ServiceManagerLink::KeepTelling(std::weak_ptr<Shared> link, std::chrono::microseconds period,
                                                      bool watchdog) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    auto shared = link.lock();
    if (!shared) co_return;
    shared->Tell(watchdog ? "WATCHDOG=1\n" : "");
  }
}

ServiceManagerLink::ServiceManagerLink(servicenotify::ServiceManager manager)
    : shared_(std::make_shared<Shared>(std::move(manager.notifier))), watchdog_(manager.watchdog) {
  shared_->starting = "Starting";
}

void ServiceManagerLink::Start(const asio::any_io_executor& executor) {
  if (!shared_->notifier.Enabled()) return;
  auto period = watchdog_ ? *watchdog_ / 2 : std::chrono::microseconds(kStatePeriod);
  asio::co_spawn(executor, KeepTelling(shared_, period, watchdog_.has_value()), asio::detached);
}

void ServiceManagerLink::Ready() {
  {
    std::lock_guard lock(shared_->m);
    shared_->ready = true;
  }
  shared_->Tell("READY=1\n");
}

void ServiceManagerLink::Starting(std::string state) {
  {
    std::lock_guard lock(shared_->m);
    shared_->starting = std::move(state);
  }
  shared_->Tell("");
}

std::string ServiceManagerLink::Shared::State() {
  {
    std::lock_guard lock(m);
    if (!ready) return starting;
  }
  return metrics::StatusLine(metrics::Process().Read());
}

void ServiceManagerLink::Shared::Tell(std::string message) {
  if (!notifier.Enabled()) return;
  std::string state = State();
  std::lock_guard lock(m);
  if (state != told) {
    message += "STATUS=" + state + "\n";
    told = state;
  }
  if (message.empty()) return;
  auto err = notifier.Send(message);
  // A manager that does not listen is told once in the log, not at every ping.
  if (err && !failing) logging::Warningf("The service manager was not told the agent's state: %v", err);
  failing = static_cast<bool>(err);
}

ServiceManagerLink& ServiceManager() {
  static auto* link = [] {
    auto [manager, err] = servicenotify::TakeServiceManager();
    if (err) logging::Errorf("The service manager's settings are not used: %v", err);
    // Never destroyed: its pings run on the io threads, which outlive main.
    return new ServiceManagerLink(std::move(manager));
  }();
  return *link;
}

}  // namespace program
