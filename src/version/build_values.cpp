#include "version/version.hpp"

namespace version {

const char* const Version = MORVANE_VERSION;
const char* const GitVersion = MORVANE_GIT_VERSION;
const char* const BuildDate = MORVANE_BUILD_DATE;
const char* const BuildFlags = MORVANE_BUILD_FLAGS;
const char* const Variant = "";

}  // namespace version
