#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostport {

// An IP address in 16 bytes. IPv4 addresses are held in their IPv4-mapped form, so an IPv4
// address and its mapped IPv6 form are one and the same value.
struct IP {
  std::array<std::uint8_t, 16> bytes{};

  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // True for IPv4 addresses, including IPv4-mapped ones.
  bool Is4() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // Dotted decimal for IPv4, the shortest IPv6 form (RFC 5952) otherwise.
  std::string String() const;

  friend bool operator==(const IP&, const IP&) = default;
};

// Reads an IPv4 dotted-decimal or IPv6 address (no zone, no brackets).
std::optional<IP> ParseIP(std::string_view text);

}  // namespace hostport
