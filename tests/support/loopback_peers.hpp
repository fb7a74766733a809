#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

// Small socket peers on loopback or a unix path for tests of clients that send lines.
namespace testsupport {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void reset() { *this = Fd(); }

 private:
  int fd_;
};

inline bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  return a;
}

inline int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Everything up to and including the next line break; what came before EOF or the time-out
// otherwise.
inline std::string ReadLine(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string line;
  char c = 0;
  while (Readable(fd, timeout) && ::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// A stream socket bound to a free loopback port (or a unix path): connections are refused
// until Listen().
class StreamPeer {
 public:
  StreamPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = Loopback(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  explicit StreamPeer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a = UnixAddress(path);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int Port() const { return BoundPort(fd_.get()); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  void Listen() { ::listen(fd_.get(), 16); }
  // True when a connection is waiting to be accepted within `timeout`.
  bool Pending(std::chrono::milliseconds timeout) { return Readable(fd_.get(), timeout); }
  Fd Accept(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!Pending(timeout)) return Fd();
    return Fd(::accept(fd_.get(), nullptr, nullptr));
  }
  void Close() { fd_.reset(); }

 private:
  Fd fd_;
};

// A bound datagram socket on a free loopback UDP port, or at a unix path.
class DatagramPeer {
 public:
  DatagramPeer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Loopback(0);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  explicit DatagramPeer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a = UnixAddress(path);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int Port() const { return BoundPort(fd_.get()); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  // One datagram, or empty after the time-out.
  std::string Receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!Readable(fd_.get(), timeout)) return "";
    char buf[65536];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  Fd fd_;
};

}  // namespace testsupport
