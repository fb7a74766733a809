// Reads arbitrary bytes as each answer of the container runtime that the agent parses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "containers/runtime_text.hpp"

// Each call below parses the same input as a different runtime answer, so one input exercises
// every parser.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The parsed version may be longer than the input, but by no more than 16 bytes.
  if (containers::ParseDockerVersion(text).size() > text.size() + 16) __builtin_trap();
  auto [id, idErr] = containers::resolveContainerIDFromResponse(text);
  // An ID that reads without error is never empty and always has an even number of characters.
  if (!idErr && (id.empty() || id.size() % 2 != 0)) __builtin_trap();
  auto [ids, idsErr] = containers::ContainerIDsFromLookup(text);
  for (const auto& each : ids) {
    if (each.empty() || each.size() % 2 != 0) __builtin_trap();
  }
  if (containers::InspectedName(text).size() > text.size()) __builtin_trap();
  (void)containers::ParseContainerPort(text);
  // Walking the list forces every port to be produced.
  for (int port : containers::ParsePortsInUse(text)) (void)port;
  (void)containers::validateParam(text);
  return 0;
}
