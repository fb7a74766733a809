/*
 * Opens syslog connections over TCP, UDP or unix sockets. Dial matches the network name against a
 * fixed table and passes the entry to DialUnix or DialInet. Those build the socket address, call
 * Connect and hand the connected descriptor to a Conn, which owns it and closes it on destruction.
 * Failures come back as errors carrying the network, the address and the system's error text.
 */
#include "syslogconn/conn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "textfmt/textfmt.hpp"

namespace syslogconn {
namespace {

struct Network {
  std::string_view name;
  int family;
  int type;
};

// The plain tcp and udp entries use AF_UNSPEC so getaddrinfo may return both IPv4 and IPv6
// addresses; the unix entries choose stream or datagram only by type.
constexpr Network kNetworks[] = {
    {"tcp", AF_UNSPEC, SOCK_STREAM}, {"tcp4", AF_INET, SOCK_STREAM}, {"tcp6", AF_INET6, SOCK_STREAM},
    {"udp", AF_UNSPEC, SOCK_DGRAM},  {"udp4", AF_INET, SOCK_DGRAM},  {"udp6", AF_INET6, SOCK_DGRAM},
    {"unix", AF_UNIX, SOCK_STREAM},  {"unixgram", AF_UNIX, SOCK_DGRAM},
};

std::string ErrnoText(int e) { return std::system_category().message(e); }

// A socket connected to `addr`, or -1 with errno set.
int Connect(int family, int type, const sockaddr* addr, socklen_t len) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, addr, len) == 0) return fd;
  // close may change errno, so the connect error is saved and restored for the caller's message.
  int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

errors::Result<std::unique_ptr<Conn>> DialUnix(const Network& net, std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed address keeps a terminating NUL only when the path is shorter than sun_path, hence
  // the >= check; an empty path is refused as well.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return {nullptr, textfmt::Errorf("dial %s %s: invalid socket path", net.name, path)};
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = Connect(AF_UNIX, net.type, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (fd < 0) return {nullptr, textfmt::Errorf("dial %s %s: connect: %s", net.name, path, ErrnoText(errno))};
  return {std::make_unique<Conn>(fd), {}};
}

errors::Result<std::unique_ptr<Conn>> DialInet(const Network& net, std::string_view address) {
  // Splitting at the last colon lets an IPv6 address keep its own colons: "[::1]:514" gives host
  // "[::1]", stripped of its brackets to "::1", and port "514".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return {nullptr, textfmt::Errorf("dial %s %s: missing port in address", net.name, address)};
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = net.family;
  hints.ai_socktype = net.type;
  addrinfo* found = nullptr;
  // An empty host passes null, which getaddrinfo without AI_PASSIVE resolves to the loopback
  // address.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return {nullptr, textfmt::Errorf("dial %s %s: lookup %s: %s", net.name, address, host, ::gai_strerror(rc))};
  }
  int error = 0;
  // Addresses are tried in lookup order and the first that connects wins; if none does, the error
  // reported is the last one seen.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = Connect(ai->ai_family, ai->ai_socktype, ai->ai_addr, ai->ai_addrlen);
    if (fd >= 0) {
      ::freeaddrinfo(found);
      return {std::make_unique<Conn>(fd), {}};
    }
    error = errno;
  }
  ::freeaddrinfo(found);
  return {nullptr, textfmt::Errorf("dial %s %s: connect: %s", net.name, address, ErrnoText(error))};
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

errors::Error Conn::Write(std::string_view line) {
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL: a server that went away must give an error here, not end the process.
    ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    // send may write only part of the line; the loop resumes at done, and an interrupted call is
    // simply retried.
    if (n < 0) {
      if (errno == EINTR) continue;
      return textfmt::Errorf("write: %s", ErrnoText(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

std::string Conn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
      ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
      return textfmt::Sprintf("%s:%d", ip, ntohs(a.sin_port));
    }
    case AF_INET6: {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
      ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
      return textfmt::Sprintf("[%s]:%d", ip, ntohs(a.sin6_port));
    }
    case AF_UNIX: {
      const auto& a = reinterpret_cast<const sockaddr_un&>(ss);
      // For a unix socket len covers only the filled part of the path, so strnlen is bounded by
      // it; an unnamed socket yields an empty string.
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      return std::string(a.sun_path, ::strnlen(a.sun_path, max));
    }
  }
  return "";
}

errors::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address) {
  for (const auto& net : kNetworks) {
    if (net.name != network) continue;
    return net.family == AF_UNIX ? DialUnix(net, address) : DialInet(net, address);
  }
  return {nullptr, textfmt::Errorf("dial %s: unknown network %s", network, network)};
}

}  // namespace syslogconn
