#pragma once

#include <string>
#include <string_view>

#include "statusmodel/system_stats.hpp"

namespace extender {

// "MacOS 14.1" on darwin, else the title-cased platform and system names and the version,
// such as "Ubuntu Linux 22.04".
std::string HostOS(const statusmodel::Host& host);
// "darwin", else the platform family and the major version, such as "debian22".
std::string HostPlatform(const statusmodel::Host& host);

// Each word's first letter in upper case and the rest in lower case. Words are runs of letters
// and digits; other characters are kept as they are.
std::string TitleCase(std::string_view text);

}  // namespace extender
