#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "haresolver/resolver.hpp"

namespace program {

struct HAResolverSetup {
  std::shared_ptr<haresolver::Resolver> resolver;
  std::chrono::seconds refreshInterval{0};
};

// The HA resolver of one service, asking `statusURL`, with its settings from the configuration.
errors::Result<HAResolverSetup> createHAResolver(const std::string& statusURL, const std::string& trustAnchors);

}  // namespace program
