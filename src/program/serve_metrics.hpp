#pragma once

namespace program {

// Starts the metrics and health listener once when metrics.listen_address is set. An address
// that does not parse or cannot be listened on is logged, and the agent goes on without it.
void serveMetrics();

}  // namespace program
