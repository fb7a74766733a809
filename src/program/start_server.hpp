#pragma once

#include "errors/error.hpp"

namespace program {

// Builds and starts the server connections; in run mode it does not return once they are up.
errors::Error startServer(bool registerMode);

}  // namespace program
