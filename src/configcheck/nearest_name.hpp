#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace configcheck {

// The candidate closest to `name` (ignoring case) when it is close enough to be a likely typo:
// a few letters missing, extra, wrong or swapped, fewer the shorter the name.
std::optional<std::string_view> NearestName(std::string_view name, const std::vector<std::string_view>& candidates);

}  // namespace configcheck
