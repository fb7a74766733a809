#pragma once

#include <string>
#include <string_view>

namespace misc {

// Lower-cases `text` and keeps, in order, only the characters found in `allowed`; an empty
// `allowed` means "abcdefghijklmnopqrztuvwxyz0123456789-". That default has no letter s: stored
// file and container names were made with it, so it must stay as it is.
std::string StripInvalidChars(std::string_view text, std::string_view allowed);

}  // namespace misc
