#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"

// A blocking connection to a syslog server, for writers that send one whole line per call.
namespace syslogconn {

class Conn {
 public:
  // Takes over a connected socket.
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the line whole: as one datagram, or every byte of it on a stream.
  errors::Error Write(std::string_view line);
  // "ip:port" ("[ip]:port" for IPv6), or the socket path of a unix socket.
  std::string LocalAddress() const;

 private:
  int fd_;
};

// Networks: "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" with "host:port" (a host name, an
// IPv4 address or a bracketed IPv6 address), and "unix" (stream) or "unixgram" with a path.
errors::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address);

}  // namespace syslogconn
