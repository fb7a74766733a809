/*
 * Server start for this build: ignores its flag and returns an error.
 */
#include "start_server.hpp"

namespace program {

errors::Error startServer(bool) { return errors::New("service assembly is not available in this build"); }

}  // namespace program
