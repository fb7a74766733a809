#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace program {

inline constexpr std::string_view kConfigDirectory = "/opt/morvane/etc";

struct ConfigLocation {
  std::string directory;
  std::string name;  // without extension
};

// Checks the value of -config: the file must lie directly in kConfigDirectory (or be given
// without a directory). The extension given is dropped; the file read always ends in ".toml".
errors::Result<ConfigLocation> filterPath(std::string_view path);

}  // namespace program
