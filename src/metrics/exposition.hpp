#pragma once

#include <string>
#include <string_view>

#include "metrics/registry.hpp"

namespace metrics {

inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

// The snapshot in the Prometheus text exposition format 0.0.4, every family with its HELP and
// TYPE lines, every name starting with "morvane_".
std::string Exposition(const Snapshot& snapshot);

}  // namespace metrics
