/*
 * Reads and writes the control frame layout: the number byte, a big-endian 32-bit length, then the
 * payload.
 */
#include "extender_protocol/control_frame.hpp"

#include <algorithm>

namespace extender_protocol {

errors::Result<ControlFrameView> ParseControlFrame(std::span<const std::uint8_t> message) {
  // The length field may be missing (EOF) or cut short (unexpected EOF).
  if (message.size() <= 1) return {{}, errors::Eof()};
  // Two to four bytes: the number and only part of the length.
  if (message.size() < kControlHeaderBytes) return {{}, errors::UnexpectedEof()};
  std::uint32_t length = std::uint32_t{message[1]} << 24 | std::uint32_t{message[2]} << 16 |
                         std::uint32_t{message[3]} << 8 | std::uint32_t{message[4]};
  auto rest = message.subspan(kControlHeaderBytes);
  // For example, bytes 11 00 00 00 03 61 62 63 64 give number 17 and payload "abc", and the
  // trailing 64 is ignored; a length of 5 would fail here, since only four bytes follow.
  if (rest.size() < length) return {{}, errors::New("Truncated message")};
  return {{message[0], rest.first(length)}, {}};
}

std::vector<std::uint8_t> ControlFrame(std::uint8_t number, std::span<const std::uint8_t> payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  std::vector<std::uint8_t> frame(kControlHeaderBytes + payload.size());
  frame[0] = number;
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), frame.begin() + kControlHeaderBytes);
  return frame;
}

}  // namespace extender_protocol
