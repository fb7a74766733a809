/*
 * Builds in memory a package file that header checks can parse without rpmbuild. It has a zeroed
 * 96-byte lead with its first four bytes set, and a signature header with one fake 16-byte binary
 * value per requested tag. A main header follows, with a fixed name, version and release, the
 * host's architecture and an uncompressed payload. The file ends with seven payload bytes.
 */
#include "crafted_package.hpp"

#include <rpm/header.h>
#include <rpm/rpmtag.h>

#include <cstdlib>

#include "rpm_world.hpp"

namespace {

struct HeaderOwner {
  Header h = headerNew();
  ~HeaderOwner() { headerFree(h); }
};

// The header with its magic, padded to 8 bytes as the signature header is.
std::string exported(Header h) {
  unsigned int size = 0;
  void* blob = headerExport(h, &size);
  std::string out("\x8e\xad\xe8\x01\0\0\0\0", 8);
  out.append(static_cast<const char*>(blob), size);
  std::free(blob);
  // Rounds up to a multiple of 8: the 8-byte prefix plus a 13-byte export gives 21, and 21 is
  // padded to 24.
  out.resize((out.size() + 7) / 8 * 8, '\0');
  return out;
}

}  // namespace

std::string CraftedPackage(const std::vector<std::uint32_t>& signatureTags, bool payloadDigest) {
  std::string lead(96, '\0');
  lead.replace(0, 4, "\xed\xab\xee\xdb");
  HeaderOwner signature;
  const std::uint8_t madeUp[16] = {0x89, 0x01};
  for (std::uint32_t tag : signatureTags) headerPutBin(signature.h, tag, madeUp, sizeof madeUp);
  HeaderOwner main;
  headerPutString(main.h, RPMTAG_NAME, "Morvane-Zirovize");
  headerPutString(main.h, RPMTAG_VERSION, "37.0.0");
  headerPutString(main.h, RPMTAG_RELEASE, "1");
  headerPutString(main.h, RPMTAG_ARCH, HostArch().c_str());
  headerPutString(main.h, RPMTAG_PAYLOADCOMPRESSOR, "uncompressed");
  if (payloadDigest) headerPutString(main.h, RPMTAG_PAYLOADDIGEST, std::string(64, 'a').c_str());
  return lead + exported(signature.h) + exported(main.h) + "payload";
}
