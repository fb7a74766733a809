#pragma once

#include "config/store.hpp"
#include "configcheck/report.hpp"

namespace configcheck {

// The services the agent would connect to, and what it still lacks to start and connect: a
// service with its URL, the public endpoint, the server's CA, its name and its credentials.
void AddStartNeeds(const config::Store& store, Variant variant, Report& report);

}  // namespace configcheck
