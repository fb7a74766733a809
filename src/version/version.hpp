#pragma once

namespace version {

// Fixed when the program is built; BuildFlags selects the variant ("extender" or "carrier").
extern const char* const Version;
extern const char* const GitVersion;
extern const char* const BuildDate;
extern const char* const BuildFlags;
extern const char* const Variant;

}  // namespace version
