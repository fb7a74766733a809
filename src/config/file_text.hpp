#pragma once

#include <string>

#include "errors/error.hpp"

namespace config {

// The whole content of a file; errors read "open <path>: <reason>" or "read <path>: <reason>".
errors::Result<std::string> ReadFileText(const std::string& path);

}  // namespace config
