#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace misc {

// Low-disk thresholds in whole GiB: "10GB", "2TB" (2048) or a bare number. Never fails: a
// threshold that cannot be read is logged and 5 is used.
std::int64_t ParseThreshold(std::string_view text);

// "%.1f MB" up to and including 1 GiB, "%.1f GB" above.
std::string FormatBytesAsString(std::uint64_t bytes);

}  // namespace misc
