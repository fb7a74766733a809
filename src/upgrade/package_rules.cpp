/*
 * Checks an upgrade package's name, architecture and major version against fixed rules and returns
 * the first failure as an error.
 */
#include <charconv>

#include "textfmt/textfmt.hpp"
#include "upgrade/package_checks.hpp"

namespace upgrade {

namespace {

constexpr int kMinimumMajorVersion = 37;

// The number before the first ".", when that text is an optionally signed decimal integer.
bool majorVersion(const std::string& version, long long& major) {
  // Examples: "37.1" reads 37, "+40" reads 40 and "-5.0" reads -5, while "+-5", "" and "37a.1" do
  // not parse.
  std::string_view first = std::string_view(version).substr(0, version.find('.'));
  if (first.starts_with('+')) {
    first.remove_prefix(1);
    // from_chars takes a leading minus but not a plus, so the plus is dropped here and a sign
    // after it is refused.
    if (first.starts_with('-')) return false;
  }
  if (first.empty()) return false;
  auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), major);
  return ec == std::errc() && end == first.data() + first.size();
}

}  // namespace

errors::Error CheckPackageRules(const PackageMetadata& meta, const std::string& hostArch) {
  if (meta.Name != "Morvane-Zirovize") {
    return errors::New("Invalid package type. Morvane-Zirovize rpm required. Upgrade aborted.");
  }
  if (meta.Arch != hostArch) {
    return textfmt::Errorf("Invalid CPU architecture, RPM for %s required. Upgrade aborted.", hostArch);
  }
  long long major = 0;
  if (majorVersion(meta.Version, major) && major < kMinimumMajorVersion) {
    return textfmt::Errorf("Invalid Zirovize version %s. Version 37 or above is required. Upgrade aborted.",
                           meta.Version);
  }
  return {};
}

}  // namespace upgrade
