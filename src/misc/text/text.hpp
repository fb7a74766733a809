#pragma once

#include <string_view>
#include <vector>

namespace misc {

// The text without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view text);

// Every piece between separators; n separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> SplitAll(std::string_view text, char separator);

}  // namespace misc
