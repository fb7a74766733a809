#pragma once

#include <string>

#include "metrics/registry.hpp"

namespace metrics {

// The agent's state in one line for the service manager: control connections up and relays open.
std::string StatusLine(const Snapshot& snapshot);

}  // namespace metrics
