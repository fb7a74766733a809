#pragma once

#include <string>

#include "errors/error.hpp"

namespace digest {

// The SHA-256 of the file's content as 64 lower-case hexadecimal digits. The file is read in
// pieces, never held whole.
errors::Result<std::string> SHA256HexForFile(const std::string& path);

}  // namespace digest
