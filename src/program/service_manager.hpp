#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "servicenotify/notify_socket.hpp"

namespace program {

// Keeps the service manager told how the agent is (systemd's Type=notify): a watchdog ping at
// half the interval it asks for, sent by a timer on the io threads so that the pings stop when
// every io thread stalls; the state in one line; READY=1 once the services have started. Without
// a manager nothing is sent.
class ServiceManagerLink {
 public:
  explicit ServiceManagerLink(servicenotify::ServiceManager manager);

  // Starts the pings and state updates on `executor`. They end with this value.
  void Start(const boost::asio::any_io_executor& executor);
  // READY=1; from now on the state is that of the connections and relays.
  void Ready();
  // The state until Ready(), such as a start that is retried.
  void Starting(std::string state);

 private:
  struct Shared;
  static boost::asio::awaitable<void> KeepTelling(std::weak_ptr<Shared> link, std::chrono::microseconds period,
                                                  bool watchdog);

  std::shared_ptr<Shared> shared_;
  std::optional<std::chrono::microseconds> watchdog_;
};

// The process's link, taken from the environment on the first call: make that call before other
// threads start, as it unsets the manager's variables.
ServiceManagerLink& ServiceManager();

}  // namespace program
