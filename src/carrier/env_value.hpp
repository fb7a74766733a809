#pragma once

#include <string_view>

// What a value of the environment file may hold. The runtime reads the file line by line and
// hands each value to the container as it is.
namespace carrier {

// Why `value` cannot go on its line: "holds a line break", "holds a control character" (any but
// tab) or "is not valid UTF-8"; empty when it can.
std::string_view EnvValueProblem(std::string_view value);

}  // namespace carrier
