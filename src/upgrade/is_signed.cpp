#include "upgrade/package_checks.hpp"

#include <array>

#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace upgrade {

namespace {
// PGP and GPG over header and payload, and the DSA and RSA header signatures that current
// rpmsign writes alone.
constexpr std::array<std::uint32_t, 4> kSignatureTags{1002, 1005, 267, 268};
}  // namespace

errors::Result<bool> IsSigned(const RpmReader& reader) {
  auto [pkg, err] = ReadRpmPackage(reader.content);
  if (err) {
    logging::Errorf("Failed to read RPM: %s", err);
    return {false, textfmt::Errorf("RPM extract failed: %s. Upgrade aborted.", err)};
  }
  for (std::uint32_t tag : kSignatureTags) {
    if (HasBinarySignatureTag(pkg, tag)) return true;
  }
  logging::Infof("No signature found");
  return false;
}

}  // namespace upgrade
