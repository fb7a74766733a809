#include <cstddef>
#include <cstdint>
#include <span>

#include "upgrade/rpm_package.hpp"

// Any bytes as a package file: the lead and header bounds are ours, the header contents
// librpm's; every lookup the checks make must fail cleanly or stay within the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [pkg, err] = upgrade::ReadRpmPackage(std::span(data, size));
  if (err) {
    if (err.Message().empty()) __builtin_trap();
    return 0;
  }
  if (pkg.payloadOffset > size) __builtin_trap();
  upgrade::ReadMetadata(pkg);
  for (std::uint32_t tag : {1005u, 5062u, 1125u, 1000u, 1004u}) upgrade::ReadTagStrings(pkg, tag);
  for (std::uint32_t tag : {267u, 268u, 1002u, 1005u}) upgrade::HasBinarySignatureTag(pkg, tag);
  upgrade::HasMainHeaderTag(pkg, 5092);
  upgrade::PayloadCompressor(pkg);
  return 0;
}
