#pragma once

#include <string>

#include "metrics/registry.hpp"

namespace metrics {

struct Health {
  bool ok = false;
  // "ok", or one line saying why not.
  std::string text;
};

// Healthy while at least one control connection is up.
Health CheckHealth(const Snapshot& snapshot);

}  // namespace metrics
