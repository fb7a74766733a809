#pragma once

#include <string_view>

namespace program {

// The Carrier variant is built with BuildFlags "carrier"; every other value is the Zirovize.
bool IsCarrier();
// "Zirovize" or "Carrier".
std::string_view DisplayName();

}  // namespace program
