// Reads arbitrary bytes as a status endpoint's reply. A reply that does not read gives an error of
// the reader's own; only a JSON object reads.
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
  auto first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || body[first] != '{') __builtin_trap();
  return 0;
}
