// Reads arbitrary bytes as a status endpoint's reply. A reply that reads names its instance; any
// other gives an error of the reader's own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "haresolver/status_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto [reply, err] = haresolver::decodeStatusReply(body);
  if (err) {
    if (!err.Message().starts_with("status reply ")) __builtin_trap();
    return 0;
  }
  if (reply.AppID.empty()) __builtin_trap();
  return 0;
}
