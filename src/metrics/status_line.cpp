/*
 * Counts the connections that are up and the relays open into one line, such as "Server
 * connections up: 1 of 2; relays open: 5 (tcp 3, udp 2)".
 */
#include "metrics/status_line.hpp"

#include <algorithm>

#include "textfmt/textfmt.hpp"

namespace metrics {

std::string StatusLine(const Snapshot& s) {
  auto up = std::count_if(s.control.begin(), s.control.end(), [](const auto& c) { return c.up; });
  auto tcp = s.open[static_cast<std::size_t>(RelayKind::Tcp)];
  auto udp = s.open[static_cast<std::size_t>(RelayKind::Udp)];
  return textfmt::Sprintf("Server connections up: %d of %d; relays open: %d (tcp %d, udp %d)", up, s.control.size(),
                          tcp + udp, tcp, udp);
}

}  // namespace metrics
