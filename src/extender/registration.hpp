#pragma once

#include <cstddef>

namespace extender {

// Registration replies (control and target) longer than this are refused before decoding.
inline constexpr std::size_t kMaxRegistrationReplyBytes = 16384;

}  // namespace extender
