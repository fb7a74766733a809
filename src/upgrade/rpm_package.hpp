#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/error.hpp"

struct headerToken_s;

namespace upgrade {

struct HeaderFree {
  void operator()(headerToken_s* h) const;
};
using HeaderPtr = std::unique_ptr<headerToken_s, HeaderFree>;

// The lead and both headers of a package, parsed from its bytes, and where the payload starts.
struct RpmPackage {
  HeaderPtr signature;
  HeaderPtr main;
  std::size_t payloadOffset = 0;
};

errors::Result<RpmPackage> ReadRpmPackage(std::span<const std::uint8_t> bytes);

struct PackageMetadata {
  std::string Name;
  std::uint64_t Epoch = 0;
  std::string Version;
  std::string Release;
  std::string Arch;
};

// Name, version, release and architecture must be there as text; a missing epoch is 0.
errors::Result<PackageMetadata> ReadMetadata(const RpmPackage& pkg);

// The values of a text tag of the main header (one for a single string, all of an array).
errors::Result<std::vector<std::string>> ReadTagStrings(const RpmPackage& pkg, std::uint32_t tag);

// True when the signature header has a binary value under `tag`.
bool HasBinarySignatureTag(const RpmPackage& pkg, std::uint32_t tag);

// True when the main header has any value under `tag`.
bool HasMainHeaderTag(const RpmPackage& pkg, std::uint32_t tag);

// The payload compressor's name, "gzip" when the tag is missing.
std::string PayloadCompressor(const RpmPackage& pkg);

}  // namespace upgrade
