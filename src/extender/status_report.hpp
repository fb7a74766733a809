#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "extender_protocol/status.hpp"
#include "statusmodel/system_stats.hpp"

namespace extender {

// What a report says about an upgrade, if anything.
enum class StatusKind { Update, Success, Aborted, RolledBack };

// "SUCCESS", "ABORTED", "ROLLED_BACK", or empty for a plain update.
std::string UpgradeStatusText(StatusKind kind);

// What a report takes from its client.
struct StatusReport {
  std::string Text;
  StatusKind Kind = StatusKind::Update;
  std::string ClientID;
  std::int64_t ExtenderStartTimeUTC = 0;
  std::int64_t ActiveConnections = 0;
  std::string DockerVersion;
  std::string ContainerImagesInUse;
};

// verify_disk_mounts, or "/:5GB" alone when it is empty.
std::vector<std::string> DiskMountList();

// The request for one report from a host snapshot taken for `mounts`. Logs a warning for each
// disk whose free space is at or below its threshold.
extender_protocol::StatusMessageRequest_v6 BuildStatusMessage(const StatusReport& report,
                                                              const std::vector<std::string>& mounts,
                                                              const statusmodel::SystemStats& stats,
                                                              std::chrono::system_clock::time_point now);

// RFC 3339 in UTC with seconds and a Z, such as 2025-01-31T08:15:00Z.
std::string UTCTimestamp(std::chrono::system_clock::time_point t);

}  // namespace extender
