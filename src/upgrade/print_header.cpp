/*
 * Logs the text values of one main-header tag under a label at debug level, or returns the error
 * ReadTagStrings gives.
 */
#include "logging/logging.hpp"
#include "upgrade/package_checks.hpp"

namespace upgrade {

errors::Error PrintHeader(const RpmPackage& pkg, const std::string& label, std::uint32_t tag) {
  auto [values, err] = ReadTagStrings(pkg, tag);
  if (err) return err;
  logging::Debugf("%s", label);
  for (const auto& value : values) logging::Debugf("%s", value);
  return {};
}

}  // namespace upgrade
