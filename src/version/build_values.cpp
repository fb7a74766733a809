/*
 * Defines the version values from macros supplied at build time; Variant is empty.
 */
#include "version/version.hpp"

namespace version {

const char* const Version = MORVANE_VERSION;
const char* const BuildFlags = MORVANE_BUILD_FLAGS;
const char* const Variant = "";

}  // namespace version
