#pragma once

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "statusmodel/system_stats.hpp"
#include "upgrade/unpack.hpp"

namespace upgrade {

inline constexpr const char* kIncomingDirectory = "/opt/morvane/extender/upgrades/incoming/";

// Decides whether the package at `path` may be installed on this host (the kernel architecture
// comes from `stats`) and, if so, unpacks it into the incoming directory. The error's text is
// what the server is told. Blocks: runs the rpm tool and writes files.
errors::Error ExtractRPM(const statusmodel::SystemStats& stats, const std::string& path,
                         std::uint64_t unpackLimit = kDefaultUnpackLimit);

}  // namespace upgrade
