/*
 * Renders a Snapshot as Prometheus text. AppendFamily writes each family's HELP and TYPE lines,
 * and AppendSample then writes one sample line per label set, escaping the label values. Families
 * come out in a fixed order. The certificate family appears only when the snapshot holds an
 * expiry. AppendLoopLag turns the snapshot's per-bucket counts into the cumulative counts the
 * histogram needs.
 */
#include "metrics/exposition.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "version/version.hpp"

namespace metrics {
namespace {

using LabelList = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Label values may come from the configuration (service names), so anything is escaped.
void AppendLabelValue(std::string& out, std::string_view value) {
  // Backslash, double quote and line break are escaped in a label value; every other byte is
  // copied unchanged.
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

void AppendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

template <class Number>
void AppendSample(std::string& out, std::string_view name, LabelList labels, Number value) {
  out.append(name);
  // A sample without labels is the name followed directly by the value, as in "morvane_dials_total
  // 12".
  if (labels.size() > 0) {
    out += '{';
    bool first = true;
    for (const auto& [label, text] : labels) {
      if (!first) out += ',';
      first = false;
      out.append(label).append("=\"");
      AppendLabelValue(out, text);
      out += '"';
    }
    out += '}';
  }
  // std::to_string serves both the integer counts and the double sum; a double gets six decimals,
  // so 0.25 becomes "0.250000".
  out.append(" ").append(std::to_string(value)).append("\n");
}

// The shortest text that reads back as the bound: "0.005", "1".
std::string BoundText(double bound) {
  char text[32];
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double, so 0.1 stays "0.1".
  auto end = std::to_chars(text, text + sizeof text, bound).ptr;
  return {text, end};
}

void AppendLoopLag(std::string& out, const Snapshot& s) {
  constexpr std::string_view name = "morvane_io_loop_lag_seconds";
  AppendFamily(out, name, "histogram",
               "How late the io threads ran a timer that was due: the time work waited for a free io thread.");
  std::uint64_t count = 0;
  // The snapshot holds per-bucket counts, but the format wants running totals: counts 3, 2, 0 give
  // lines of 3, 5 and 5. The last index has no bound and is labelled "+Inf". Its running total is
  // also the _count line.
  for (std::size_t b = 0; b < kLoopLagBuckets; ++b) {
    count += s.loopLag[b];
    std::string bound = b < kLoopLagBounds.size() ? BoundText(kLoopLagBounds[b]) : "+Inf";
    AppendSample(out, "morvane_io_loop_lag_seconds_bucket", {{"le", bound}}, count);
  }
  // The sum is already in seconds; Registry::Read divides the stored nanoseconds by 1e9.
  AppendSample(out, "morvane_io_loop_lag_seconds_sum", {}, s.loopLagSeconds);
  AppendSample(out, "morvane_io_loop_lag_seconds_count", {}, count);
}

}  // namespace

std::string Exposition(const Snapshot& s) {
  std::string out;
  AppendFamily(out, "morvane_build_info", "gauge", "The agent's version and variant; always 1.");
  // The value is a constant 1; the information is carried by the version and variant labels.
  AppendSample(out, "morvane_build_info", {{"version", version::Version}, {"variant", version::BuildFlags}}, 1);

  AppendFamily(out, "morvane_relays_open", "gauge", "Relays carrying a connection now, by kind.");
  for (auto kind : {RelayKind::Tcp, RelayKind::Udp}) {
    AppendSample(out, "morvane_relays_open", {{"kind", Name(kind)}}, s.open[static_cast<std::size_t>(kind)]);
  }

  AppendFamily(out, "morvane_dials_total", "counter", "Dial requests received from the server.");
  AppendSample(out, "morvane_dials_total", {}, s.dials);

  AppendFamily(out, "morvane_dials_refused_total", "counter",
               "Dials answered with an error, by the step that refused or failed them.");
  // Walks every index below kDialRefusals and casts it back to the enum for its label, so each
  // reason gets a line even when its count is 0.
  for (std::size_t i = 0; i < kDialRefusals; ++i) {
    AppendSample(out, "morvane_dials_refused_total", {{"reason", Name(static_cast<DialRefusal>(i))}}, s.refused[i]);
  }

  AppendFamily(out, "morvane_relayed_bytes_total", "counter", "Payload bytes relayed, by kind and direction.");
  for (auto kind : {RelayKind::Tcp, RelayKind::Udp}) {
    for (auto direction : {Direction::TargetToServer, Direction::ServerToTarget}) {
      AppendSample(out, "morvane_relayed_bytes_total", {{"kind", Name(kind)}, {"direction", Name(direction)}},
                   s.bytes[static_cast<std::size_t>(kind)][static_cast<std::size_t>(direction)]);
    }
  }

  AppendFamily(out, "morvane_control_connections_up", "gauge",
               "Whether the control connection to a server instance is up (1) or not (0), by service and instance.");
  // One line per connection ever recorded, including those now down, with up written as 1 or 0.
  for (const auto& c : s.control) {
    AppendSample(out, "morvane_control_connections_up", {{"service", c.service}, {"instance", c.instance}},
                 c.up ? 1 : 0);
  }

  AppendFamily(out, "morvane_reconnects_total", "counter",
               "Connection attempts to a server instance after its previous connection or attempt ended, by service.");
  for (const auto& [service, n] : s.reconnects) {
    AppendSample(out, "morvane_reconnects_total", {{"service", service}}, n);
  }

  // Without an expiry the whole family is left out, HELP and TYPE lines included.
  if (s.certificateExpiry) {
    AppendFamily(out, "morvane_certificate_expiry_timestamp_seconds", "gauge",
                 "The end of validity of the agent's certificate, in unix seconds.");
    AppendSample(out, "morvane_certificate_expiry_timestamp_seconds", {}, *s.certificateExpiry);
  }

  AppendLoopLag(out, s);
  return out;
}

}  // namespace metrics
