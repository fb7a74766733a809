#include <cstddef>
#include <cstdint>
#include <span>

#include "extender_protocol/control_frame.hpp"

// A parsed frame's payload is the slice of the message that its length field names; anything
// else is one of the three failures.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [frame, err] = extender_protocol::ParseControlFrame(std::span<const std::uint8_t>(data, size));
  if (err) {
    bool known = err.Is(errors::Eof()) || err.Is(errors::UnexpectedEof()) || err.Message() == "Truncated message";
    if (!known) __builtin_trap();
    return 0;
  }
  std::uint32_t length = std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 8 |
                         std::uint32_t{data[4]};
  if (frame.number != data[0] || frame.payload.data() != data + 5 || frame.payload.size() != length ||
      size - 5 < length) {
    __builtin_trap();
  }
  return 0;
}
