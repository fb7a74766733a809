/*
 * Gathers the addresses the agent can be reached by, for a certificate's alternative names.
 * Interface addresses and the host name's resolved addresses are each filtered by isValidLocalIP
 * and collected in a sorted set that drops duplicates, followed by the host name itself. An
 * interface lookup failure returns nothing; a host name failure returns the addresses found so
 * far.
 */
#include "extenderutil/cert_san.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "logging/logging.hpp"
#include "misc/policy/interface_addrs.hpp"

namespace extenderutil {
namespace {

// The IPv4 address inside a 4-byte or IPv4-mapped 16-byte address.
std::span<const std::uint8_t> To4(std::span<const std::uint8_t> ip) {
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (ip.size() == 4) return ip;
  // An IPv4-mapped IPv6 address is judged by the IPv4 rules; any other 16-byte address yields
  // empty.
  if (ip.size() == 16 && std::equal(mapped, mapped + 12, ip.begin())) return ip.subspan(12);
  return {};
}

void AddIfValid(const sockaddr* sa, std::set<std::string>& out) {
  char text[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    if (isValidLocalIP({bytes, 4}) && inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.insert(text);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    if (isValidLocalIP({bytes, 16}) && inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.insert(text);
  }
}

}  // namespace

bool isValidLocalIP(std::span<const std::uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) return false;
  if (auto v4 = To4(ip); !v4.empty()) {
    bool unspecified = v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0;
    return v4[0] != 127 && !unspecified && (v4[0] & 0xF0) != 0xE0;
  }
  bool unspecified = std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; });
  bool loopback = std::all_of(ip.begin(), ip.end() - 1, [](std::uint8_t b) { return b == 0; }) && ip[15] == 1;
  // For IPv6, ::, ::1 and every ff00::/8 multicast address are excluded.
  return !unspecified && !loopback && ip[0] != 0xFF;
}

std::vector<std::string> resolveSubjectAltNames() {
  std::set<std::string> names;
  auto [local, err] = misc::InterfaceAddrs();
  if (err) {
    logging::Errorf("Failed to resolve local IP addresses: %v", err);
    return {};
  }
  for (const auto& ip : local) {
    if (isValidLocalIP(ip.bytes)) names.insert(ip.String());
  }

  char host[256] = {};
  // One byte is held back and the buffer starts zeroed, so the name stays terminated even when
  // truncated.
  if (gethostname(host, sizeof host - 1) != 0) {
    logging::Errorf("Failed to get hostname: %v", std::strerror(errno));
    return {names.begin(), names.end()};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // A stream socket type keeps getaddrinfo from repeating each address once per protocol.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host, nullptr, &hints, &found); rc != 0) {
    logging::Errorf("Failed to resolve hostname: %v", gai_strerror(rc));
    return {names.begin(), names.end()};
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> ownFound(found, freeaddrinfo);
  for (addrinfo* a = found; a; a = a->ai_next) AddIfValid(a->ai_addr, names);

  std::vector<std::string> out(names.begin(), names.end());
  // The host name goes after the sorted addresses and is not filtered.
  out.push_back(host);
  return out;
}

}  // namespace extenderutil
