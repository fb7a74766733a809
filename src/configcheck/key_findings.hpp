#pragma once

#include "config/store.hpp"
#include "configcheck/report.hpp"

namespace configcheck {

// Unknown keys and sections, with the known name they were probably meant to be, and values
// that the agent reads as something else than what they say.
void AddKeyFindings(const config::Store& store, Report& report);

}  // namespace configcheck
