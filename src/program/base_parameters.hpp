#pragma once

#include "extender/client_parameters.hpp"

namespace program {

// The connection parameters that every service shares, from the configuration; BaseURL,
// Protocol and the per-connection fields stay empty. The start time is taken now.
extender::ClientParameters baseClientParameters();

}  // namespace program
