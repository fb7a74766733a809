/*
 * Starts the metrics and health HTTP listener on the shared io context, guarded by std::call_once.
 * It reads the listen address from configuration, parses it, starts the listener and logs either
 * the served address or the error.
 */
#include "program/serve_metrics.hpp"

#include <mutex>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "metrics/listen_address.hpp"
#include "metrics/listener.hpp"
#include "metrics/registry.hpp"
#include "net/endpoint_text.hpp"
#include "net/runtime.hpp"

namespace program {

void serveMetrics() {
  // The start is retried as a whole; the listener stays from the first attempt.
  static std::once_flag started;
  std::call_once(started, [] {
    std::string text = config::GetString("metrics.listen_address");
    // An empty address disables the listener without logging anything.
    if (text.empty()) return;
    auto listening = metrics::ParseListenAddress(text);
    // The listener is started only when the address parsed. Either error then reaches the single
    // log line below.
    if (!listening.err) listening = metrics::StartListener(net::Io().get_executor(), listening.value, metrics::Process());
    if (listening.err) {
      logging::Errorf("Metrics and health are not served: metrics.listen_address: %v", listening.err);
      return;
    }
    logging::Infof("Serving metrics and health on http://%s", net::EndpointText(listening.value));
  });
}

}  // namespace program
