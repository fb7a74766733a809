#pragma once

#include <filesystem>
#include <string>

namespace misc {

// A stable identifier of the host in UUID form (8-4-4-4-12, lower case), from the machine id
// under <root>, or the firmware's product UUID; empty when none can be read. Blocking.
std::string ReadHostID(const std::filesystem::path& root);

}  // namespace misc
