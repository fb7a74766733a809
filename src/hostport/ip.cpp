/*
 * Holds addresses as 16 bytes, reads them through inet_pton and writes them back as dotted decimal
 * or compressed IPv6 text.
 */
#include "hostport/ip.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace hostport {

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.bytes[10] = 0xff;
  ip.bytes[11] = 0xff;
  ip.bytes[12] = a;
  ip.bytes[13] = b;
  ip.bytes[14] = c;
  ip.bytes[15] = d;
  return ip;
}

bool IP::Is4() const {
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xff && bytes[11] == 0xff;
}

bool IP::IsUnspecified() const { return *this == IP{} || *this == V4(0, 0, 0, 0); }

bool IP::IsLoopback() const {
  if (Is4()) return bytes[12] == 127;
  IP one;
  one.bytes[15] = 1;
  return *this == one;
}

std::string IP::String() const {
  char out[INET6_ADDRSTRLEN];
  if (Is4()) {
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
  }
  // glibc would print IPv4-compatible addresses in mixed form; RFC 5952 keeps them in hex.
  std::array<unsigned, 8> groups;
  for (int i = 0; i < 8; ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  int bestStart = -1, bestLen = 0;
  // Finds the longest run of zero groups; on equal lengths the first run wins, since only a
  // strictly longer one replaces it.
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not compressed: 1:0:2:3:4:5:6:7 stays in full.
  if (bestLen < 2) bestStart = -1;

  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // Skipping the rest of the run leaves the text ending in a colon, so the next group adds no
      // separator of its own.
      i += bestLen - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(out, sizeof out, "%x", groups[i]);
    text += out;
  }
  return text;
}

std::optional<IP> ParseIP(std::string_view text) {
  // Text of INET6_ADDRSTRLEN or more cannot be an address, and an embedded NUL would cut the C
  // string short and let only a prefix be parsed.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  IP ip;
  if (unsigned char v4[4]; inet_pton(AF_INET, s.c_str(), v4) == 1) return IP::V4(v4[0], v4[1], v4[2], v4[3]);
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

}  // namespace hostport
