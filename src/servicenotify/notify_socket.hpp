#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "errors/error.hpp"

namespace servicenotify {

// Where the service manager takes notifications: a file system path, or a name in the abstract
// namespace (written with a leading '@').
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
errors::Result<NotifyAddress> ParseNotifyAddress(std::string_view text);

// The watchdog interval the manager asks for (WATCHDOG_USEC, null when unset), or none when
// WATCHDOG_PID names a process other than `self`.
errors::Result<std::optional<std::chrono::microseconds>> ParseWatchdog(const char* usec, const char* pid, pid_t self);

// A datagram socket to the service manager, or, made by default, one that sends nothing.
class Notifier {
 public:
  Notifier() = default;
  static errors::Result<Notifier> Open(const NotifyAddress& to);
  Notifier(Notifier&& other) noexcept;
  Notifier& operator=(Notifier&& other) noexcept;
  ~Notifier();

  bool Enabled() const { return fd_ >= 0; }
  // Sends "KEY=value" lines as one datagram. It never blocks: when the manager's queue is full
  // the message is dropped with an error, and the next one tells the state again.
  errors::Error Send(std::string_view state) const;

 private:
  int fd_ = -1;
  NotifyAddress to_;
};

struct ServiceManager {
  Notifier notifier;
  std::optional<std::chrono::microseconds> watchdog;
};

// The manager's socket and watchdog interval, taken out of the environment so that child
// processes never speak to the manager in the agent's name. Call it before other threads run
// (it unsets variables). Without NOTIFY_SOCKET the notifier sends nothing. A variable that does
// not parse is an error, given with what the others gave.
errors::Result<ServiceManager> TakeServiceManager();

}  // namespace servicenotify
