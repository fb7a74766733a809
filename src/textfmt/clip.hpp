#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace textfmt {

// The most of an outside text (an ID, an address, a peer's message) that a log line shows.
inline constexpr std::size_t kClipBytes = 256;

// The text itself when it is short; otherwise its first bytes (never cutting a UTF-8
// character in two) and "...", so that a peer cannot make log lines of any length.
std::string Clip(std::string_view text, std::size_t max = kClipBytes);

}  // namespace textfmt
