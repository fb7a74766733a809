#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A package made by hand for the checks that read headers: a lead; a signature header with a
// made-up binary value under each of `signatureTags` (no signature in it is real); a main header
// naming Morvane-Zirovize 37.0.0 for this host, with a payload digest (tag 5092) when asked; and
// a few payload bytes.
std::string CraftedPackage(const std::vector<std::uint32_t>& signatureTags, bool payloadDigest);
