/*
 * Records of MSG_STATUS_MESSAGE_REQUEST, the host status report, whose Version belongs to the
 * StatusVersion family, 6, per versions.hpp. The request carries identity and build fields plus a
 * StatusDetails_v6 snapshot. That snapshot in turn holds one MountPoints entry per reported disk
 * mount. Each BOOST_DESCRIBE_STRUCT lists every member in declaration order, so a new field has to
 * be added both to its struct and to that list.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "secsh/word.hpp"

namespace extender_protocol {

// Free and total space of one mount point, as signed 64-bit counts, together with its alert
// threshold.
struct MountPoints {
  std::string Path;
  std::int64_t FreeDiskSpace = 0;
  std::int64_t TotalDiskSpace = 0;
  secsh::Int AlertThresholdInGB;
  bool operator==(const MountPoints&) const = default;
};
BOOST_DESCRIBE_STRUCT(MountPoints, (), (Path, FreeDiskSpace, TotalDiskSpace, AlertThresholdInGB))

// The status snapshot, encoded in place inside StatusMessageRequest_v6.
struct StatusDetails_v6 {
  // One entry per mount point; an empty vector reports no disks.
  std::vector<MountPoints> DiskMountStatuses;
  std::int64_t AvailableMemory = 0;
  std::int64_t TotalMemory = 0;
  std::string HostOS;
  std::string HostID;
  std::string HostName;
  std::string HostArch;
  std::string HostPlatform;
  secsh::Int ActiveConnections;
  std::int64_t ExtenderUptime = 0;
  std::string SSHProxies;
  std::string RDPProxies;
  std::string SSHBastions;
  std::string RDPBastions;
  std::string ExtenderServices;
  std::string ClientVersion;
  std::string BuildDate;
  std::string GitVersion;
  secsh::Int MaxInstances;
  secsh::Int CookieRefreshInterval;
  secsh::Int StatusDetailsRefreshInterval;
  std::string StatusMessage;
  std::string UpgradeStatus;
  std::string UpgradeTimestamp;
  std::string DockerVersion;
  std::string ContainerImagesInUse;
  bool operator==(const StatusDetails_v6&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatusDetails_v6, (),
                      (DiskMountStatuses, AvailableMemory, TotalMemory, HostOS, HostID, HostName,
                       HostArch, HostPlatform, ActiveConnections, ExtenderUptime, SSHProxies,
                       RDPProxies, SSHBastions, RDPBastions, ExtenderServices, ClientVersion,
                       BuildDate, GitVersion, MaxInstances, CookieRefreshInterval,
                       StatusDetailsRefreshInterval, StatusMessage, UpgradeStatus,
                       UpgradeTimestamp, DockerVersion, ContainerImagesInUse))

// MSG_STATUS_MESSAGE_REQUEST.
struct StatusMessageRequest_v6 {
  std::uint32_t Version = 0;
  std::string ClientID;
  // ClientVersion and BuildDate also appear inside StatusDetails; the two copies are separate
  // members and can hold different values.
  std::string ClientVersion;
  std::string BuildDate;
  std::string Status;
  StatusDetails_v6 StatusDetails;
  bool operator==(const StatusMessageRequest_v6&) const = default;
};
BOOST_DESCRIBE_STRUCT(StatusMessageRequest_v6, (),
                      (Version, ClientID, ClientVersion, BuildDate, Status, StatusDetails))

}  // namespace extender_protocol
