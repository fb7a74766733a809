#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The frames a WebSocket client sends: one final frame per message, its payload masked.
namespace wstransport {

// The longest client frame header: two bytes, an eight-byte length and the mask key.
inline constexpr std::size_t kMaxFrameHeader = 14;

struct FrameHeader {
  std::array<std::uint8_t, kMaxFrameHeader> bytes{};
  std::size_t size = 0;
  std::uint32_t key = 0;  // as its bytes go on the wire, in memory order
};

// The header of a final frame with opcode `opcode`, `payloadSize` bytes and a fresh mask key.
FrameHeader ClientFrameHeader(std::uint8_t opcode, std::uint64_t payloadSize);

// XORs `data` with the mask key, `offset` being the position of data[0] in the payload.
void MaskInPlace(std::span<std::uint8_t> data, std::uint32_t key, std::uint64_t offset = 0);
// The same into `out`, which must be as long as `in`.
void MaskCopy(std::span<const std::uint8_t> in, std::uint8_t* out, std::uint32_t key, std::uint64_t offset = 0);

}  // namespace wstransport
