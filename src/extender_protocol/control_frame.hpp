#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "errors/error.hpp"

// A control frame is one binary WebSocket message: the message number, a 4-byte big-endian
// payload length and the payload.
namespace extender_protocol {

inline constexpr std::size_t kControlHeaderBytes = 5;

struct ControlFrameView {
  std::uint8_t number = 0;
  std::span<const std::uint8_t> payload;  // inside the parsed message
};

// Parses one control frame. Bytes after the payload are ignored.
errors::Result<ControlFrameView> ParseControlFrame(std::span<const std::uint8_t> message);

// The frame of `payload`, which must be shorter than 4 GiB.
std::vector<std::uint8_t> ControlFrame(std::uint8_t number, std::span<const std::uint8_t> payload);

}  // namespace extender_protocol
