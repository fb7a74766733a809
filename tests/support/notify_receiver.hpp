#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

// The service manager's end of the notification protocol: a datagram socket in the abstract
// namespace that the test reads.
namespace testsupport {

class NotifyReceiver {
 public:
  NotifyReceiver() {
    static std::atomic<int> made{0};
    name_ = "morvane-test-notify-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    name_.copy(address.sun_path + 1, name_.size());
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot bind the notification socket");
    }
  }
  ~NotifyReceiver() { ::close(fd_); }
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  // As NOTIFY_SOCKET names it.
  std::string Address() const { return "@" + name_; }

  // The next datagram, or none within `limit`.
  std::optional<std::string> Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buffer[4096];
    auto n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // The first datagram within `limit` that holds `line` as one of its lines, or none; the
  // datagrams before it are passed over.
  std::optional<std::string> ReceiveWith(const std::string& line, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      auto message = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (message && ("\n" + *message).find("\n" + line + "\n") != std::string::npos) return message;
    }
    return std::nullopt;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

}  // namespace testsupport
