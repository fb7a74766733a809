/*
 * Runs a TCP echo server on a kernel-chosen loopback port. An acceptor thread starts one thread
 * per connection, and each writes back what it reads until the peer closes or a write falls short.
 * The open sockets and the thread list, both under m_, let the destructor wake and join every
 * thread.
 */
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
  // Port 0 lets the kernel choose, and getsockname reads the chosen port back.
  socklen_t length = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error(std::string("echo target: ") + std::strerror(errno));
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

EchoTarget::~EchoTarget() {
  // Wakes the accept and every read, so that all threads end.
  ::shutdown(listener_, SHUT_RDWR);
  // Joined first so that no thread joins threads_ after the swap. The others are joined outside
  // the lock because Echo takes m_ to leave open_.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    for (int conn : open_) ::shutdown(conn, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listener_);
}

void EchoTarget::Accept() {
  while (true) {
    int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ++connections_;
    std::lock_guard lock(m_);
    open_.insert(conn);
    threads_.emplace_back([this, conn] { Echo(conn); });
  }
}

void EchoTarget::Echo(int conn) {
  if (report_) report_("echo target: accepted a connection");
  char buffer[4096];
  for (ssize_t n; (n = ::read(conn, buffer, sizeof buffer)) > 0;) {
    if (::write(conn, buffer, static_cast<size_t>(n)) != n) break;
  }
  {
    std::lock_guard lock(m_);
    // Closing under the lock keeps the destructor from shutting down a descriptor already closed
    // here.
    open_.erase(conn);
    ::close(conn);
  }
  if (report_) report_("echo target: connection closed");
}

}  // namespace devserver
