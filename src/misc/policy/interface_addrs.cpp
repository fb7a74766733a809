/*
 * Lists the IPv4 and IPv6 addresses of every interface through getifaddrs, converting each into
 * hostport::IP; other address families are skipped.
 */
#include "misc/policy/interface_addrs.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "textfmt/textfmt.hpp"

namespace misc {

errors::Result<std::vector<hostport::IP>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return {{}, textfmt::Errorf("failed to list interface addresses: %s", std::strerror(errno))};
  }
  // Frees the getifaddrs list on every return from here on.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);

  std::vector<hostport::IP> addresses;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface can be listed without an address.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      // sin_addr holds the address in network byte order, so its bytes are already first octet
      // first.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      addresses.push_back(hostport::IP::V4(b[0], b[1], b[2], b[3]));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      hostport::IP ip;
      // Copies all 16 bytes; the scope id is not kept.
      std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
      addresses.push_back(ip);
    }
  }
  return {std::move(addresses), {}};
}

}  // namespace misc
