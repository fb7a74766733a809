#pragma once

#include <string>
#include <string_view>

namespace program {

// The usage text for the program started as `argv0`.
std::string Usage(std::string_view argv0);

}  // namespace program
