#pragma once

#include <filesystem>
#include <string>

#include "errors/error.hpp"

namespace misc {

// The whole content of a file; works for /proc files, which report a size of 0. Blocking.
// Errors read "open <path>: <reason>" or "read <path>: <reason>".
errors::Result<std::string> ReadTextFile(const std::filesystem::path& path);

}  // namespace misc
