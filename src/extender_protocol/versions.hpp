#pragma once

#include <cstdint>

namespace extender_protocol {

// The Version that each message family writes and requires.
inline constexpr std::uint32_t DialVersion = 1;  // dial, dial reply, registration, target registration
inline constexpr std::uint32_t UDPDatagramVersion = 5;
inline constexpr std::uint32_t StatusVersion = 6;  // status message and upgrade transfer
inline constexpr std::uint32_t CarrierDialVersion = 101;
inline constexpr std::uint32_t CarrierVersion = 102;  // Carrier file transfers and kiosk passwords

}  // namespace extender_protocol
