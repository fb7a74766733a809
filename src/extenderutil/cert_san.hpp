#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace extenderutil {

// The agent's own addresses that others could reach it by, then the host name last; a failed
// lookup is logged and leaves its part out.
std::vector<std::string> resolveSubjectAltNames();

// A 4- or 16-byte address that is not loopback, unspecified or multicast.
bool isValidLocalIP(std::span<const std::uint8_t> address);

}  // namespace extenderutil
