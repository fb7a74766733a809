#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textfmt {

// The most of an outside text (an ID, an address, a peer's message) that a log line shows.
inline constexpr std::size_t kClipBytes = 256;

// An outside text made fit for a log line: its first `max` bytes (never cutting a UTF-8
// character in two) and "..." when it is longer, so that a peer cannot make lines of any length;
// control characters written as escapes (\n, \r, \t, \x1b), so that a peer cannot end the line
// and forge another.
std::string Clip(std::string_view text, std::size_t max = kClipBytes);

}  // namespace textfmt
