#pragma once

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "upgrade/rpm_package.hpp"
#include "upgrade/rpm_reader.hpp"

namespace upgrade {

// Whether the package carries a signature that covers its payload. A package that does not
// parse is not signed, with the error; one signed in its header only, without a payload digest
// there, is not signed, with HeaderOnlySignature.
errors::Result<bool> IsSigned(const RpmReader& reader);
const errors::Error& HeaderOnlySignature();

// Asks the host's rpm tool to check the package's digests and signature, within 5 seconds.
errors::Error VerifyDigestsAndSignature(const RpmReader& reader);

// Logs `label` and the text values of `tag` of the main header, at debug level.
errors::Error PrintHeader(const RpmPackage& pkg, const std::string& label, std::uint32_t tag);

// The rules an upgrade package must meet besides its signature: the agent's package name, the
// host's architecture and a major version of at least 37.
errors::Error CheckPackageRules(const PackageMetadata& meta, const std::string& hostArch);

}  // namespace upgrade
