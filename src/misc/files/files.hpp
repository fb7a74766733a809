#pragma once

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace misc {

// Replaces "./", "../", "~/" and a closing ".." with "-", then each of ? % * | " ' < > \ with "-".
std::string SanitizeFileName(std::string_view text);

// True when the path's status can be read; false without an error when it does not exist; true
// with the error for any other failure.
errors::Result<bool> Exists(const std::string& path);

}  // namespace misc
