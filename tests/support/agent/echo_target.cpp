#include "support/agent/echo_target.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace devserver {

EchoTarget::EchoTarget(std::function<void(const std::string&)> report) : report_(std::move(report)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("echo target: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

EchoTarget::~EchoTarget() {
  // Wakes the accept, or the read of a connection, so that the thread ends.
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(m_);
    if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
  }
  thread_.join();
  ::close(listener_);
}

void EchoTarget::Serve() {
  while (true) {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    {
      std::lock_guard lock(m_);
      current_ = conn;
    }
    ++connections_;
    if (report_) report_("echo target: accepted a connection");
    char buffer[4096];
    for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
      if (::write(conn, buffer, static_cast<size_t>(n)) != n) break;
    }
    {
      std::lock_guard lock(m_);
      current_ = -1;
      ::close(conn);
    }
    if (report_) report_("echo target: connection closed");
  }
}

}  // namespace devserver
