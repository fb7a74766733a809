#include "upgrade/package_checks.hpp"

#include <array>

#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace upgrade {

namespace {
// PGP and GPG over header and payload.
constexpr std::array<std::uint32_t, 2> kPackageSignatureTags{1002, 1005};
// The DSA and RSA header signatures that current rpmsign writes alone. They cover the payload
// only through the payload digest in the header they sign.
constexpr std::array<std::uint32_t, 2> kHeaderSignatureTags{267, 268};
constexpr std::uint32_t kPayloadDigestTag = 5092;
}  // namespace

const errors::Error& HeaderOnlySignature() {
  static const errors::Error err = errors::New(
      "the RPM is signed in its header only, and that header carries no payload digest (tag 5092)");
  return err;
}

errors::Result<bool> IsSigned(const RpmReader& reader) {
  auto [pkg, err] = ReadRpmPackage(reader.content.bytes());
  if (err) {
    logging::Errorf("Failed to read RPM: %s", err);
    return {false, textfmt::Errorf("RPM extract failed: %s. Upgrade aborted.", err)};
  }
  for (std::uint32_t tag : kPackageSignatureTags) {
    if (HasBinarySignatureTag(pkg, tag)) return true;
  }
  for (std::uint32_t tag : kHeaderSignatureTags) {
    if (!HasBinarySignatureTag(pkg, tag)) continue;
    if (HasMainHeaderTag(pkg, kPayloadDigestTag)) return true;
    logging::Infof("No signature found: %s", HeaderOnlySignature());
    return {false, HeaderOnlySignature()};
  }
  logging::Infof("No signature found");
  return false;
}

}  // namespace upgrade
