#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "extender/status_report.hpp"

namespace program {

// Left by the installation that follows a remote upgrade.
inline constexpr std::string_view kUpgradedMarker = "/opt/morvane/extender/upgrades/.upgraded";
inline constexpr std::string_view kRolledBackMarker = "/opt/morvane/extender/upgrades/.rolled-back";

struct StartReport {
  extender::StatusKind kind;
  std::string text;
};

// What a new connection reports: the upgrade's success or rollback when a marker file says so
// (the marker is removed), else the start. `now` is printed in RFC 3339 with its zone offset.
StartReport startReport(std::chrono::system_clock::time_point now);

// RFC 3339 in the local zone with seconds: 2025-01-31T09:15:00+01:00, or Z for UTC.
std::string localTimestamp(std::chrono::system_clock::time_point t);

}  // namespace program
