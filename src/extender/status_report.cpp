/*
 * Turns a client's StatusReport plus a host snapshot into the StatusMessageRequest_v6 that the
 * server receives. Each verify_disk_mounts entry, "path" or "path:threshold", maps an exact path
 * to a threshold in GB. Wherever no threshold is given, or it is zero, 5 is used, and each
 * reported disk is checked against its threshold for a low-space warning. Build data, config
 * intervals, proxy and bastion app IDs and uptime are filled in too. Upgrade reports also carry a
 * status word and a UTC timestamp.
 */
#include "extender/status_report.hpp"

#include <map>

#include "config/config.hpp"
#include "extender/host_os.hpp"
#include "extender_protocol/versions.hpp"
#include "extenderutil/ha_registry.hpp"
#include "logging/logging.hpp"
#include "misc/hoststats/thresholds.hpp"
#include "misc/text/text.hpp"
#include "version/version.hpp"

namespace extender {
namespace {

constexpr std::int64_t kDefaultThresholdGB = 5;

// The threshold of each item's path exactly as written; a later item wins.
std::map<std::string, std::int64_t, std::less<>> thresholdMap(const std::vector<std::string>& mounts) {
  std::map<std::string, std::int64_t, std::less<>> out;
  for (const auto& item : mounts) {
    auto pieces = misc::SplitAll(item, ':');
    // For "/data" the entry is 5, and for "/data:X" it is ParseThreshold of X. When a path is
    // repeated, its last entry wins.
    out[std::string(pieces[0])] = pieces.size() > 1 ? misc::ParseThreshold(pieces[1]) : kDefaultThresholdGB;
  }
  return out;
}

bool atOrBelowThreshold(std::uint64_t freeBytes, std::int64_t thresholdGB) {
  // A negative threshold never counts as low.
  if (thresholdGB < 0) return false;
  // GB here means 2^30 bytes, so a threshold of 5 is 5,368,709,120 bytes and 5,000,000,000 free
  // bytes triggers the warning. The 128-bit shift keeps large thresholds from overflowing before
  // the compare.
  return static_cast<unsigned __int128>(thresholdGB) << 30 >= freeBytes;
}

}  // namespace

std::string UpgradeStatusText(StatusKind kind) {
  switch (kind) {
    case StatusKind::Success:
      return "SUCCESS";
    case StatusKind::Aborted:
      return "ABORTED";
    case StatusKind::RolledBack:
      return "ROLLED_BACK";
    case StatusKind::Update:
      // Update falls through to the empty string, as does any value outside the enum.
      break;
  }
  return "";
}

std::vector<std::string> DiskMountList() {
  auto mounts = config::GetStringSlice("verify_disk_mounts");
  // With nothing configured, only the root mount is checked, at 5 GB.
  if (mounts.empty()) mounts.emplace_back("/:5GB");
  return mounts;
}

std::string UTCTimestamp(std::chrono::system_clock::time_point t) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(seconds)};
  // The time of day is the whole seconds past the day's floor; sub-second parts were dropped
  // above, so 08:15:00.9 prints as 08:15:00.
  std::chrono::hh_mm_ss time{seconds - std::chrono::floor<std::chrono::days>(seconds)};
  return textfmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(day.year()),
                          static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                          time.hours().count(), time.minutes().count(), time.seconds().count());
}

extender_protocol::StatusMessageRequest_v6 BuildStatusMessage(const StatusReport& report,
                                                              const std::vector<std::string>& mounts,
                                                              const statusmodel::SystemStats& stats,
                                                              std::chrono::system_clock::time_point now) {
  extender_protocol::StatusMessageRequest_v6 request;
  request.Version = extender_protocol::StatusVersion;
  request.ClientID = report.ClientID;
  request.ClientVersion = version::Version;
  request.BuildDate = version::BuildDate;
  request.Status = report.Text;

  auto& details = request.StatusDetails;
  auto thresholds = thresholdMap(mounts);
  for (const auto& disk : stats.HardDisks) {
    auto found = thresholds.find(disk.Path);
    // A disk with no entry for its exact path, or with an entry of zero, is reported and checked
    // at 5 GB.
    std::int64_t threshold = found == thresholds.end() || found->second == 0 ? kDefaultThresholdGB : found->second;
    details.DiskMountStatuses.push_back({disk.Path, static_cast<std::int64_t>(disk.Free),
                                         static_cast<std::int64_t>(disk.Total), threshold});
    if (atOrBelowThreshold(disk.Free, threshold)) {
      logging::Warningf("Disk Space is running Low for %s: %s", disk.Path, misc::FormatBytesAsString(disk.Free));
    }
  }
  details.AvailableMemory = static_cast<std::int64_t>(stats.VirtualMemory.Free);
  details.TotalMemory = static_cast<std::int64_t>(stats.VirtualMemory.Total);
  details.HostOS = HostOS(stats.Host);
  details.HostID = stats.Host.HostID;
  details.HostName = stats.Host.Hostname;
  details.HostArch = stats.Host.KernelArch;
  details.HostPlatform = HostPlatform(stats.Host);
  details.ActiveConnections = report.ActiveConnections;
  auto nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Uptime in seconds, taking ExtenderStartTimeUTC as seconds since the epoch on the same clock as
  // now.
  details.ExtenderUptime = nowSeconds - report.ExtenderStartTimeUTC;
  details.SSHProxies = extenderutil::FormatAppIds("ssh-proxy");
  details.RDPProxies = extenderutil::FormatAppIds("rdp-proxy");
  details.SSHBastions = extenderutil::FormatAppIds("ssh-mitm");
  details.RDPBastions = extenderutil::FormatAppIds("rdp-mitm");
  details.ExtenderServices = extenderutil::FormatAppIds("extender-service");
  details.ClientVersion = version::Version;
  details.BuildDate = version::BuildDate;
  details.GitVersion = version::GitVersion;
  // The defaults 16, 300 and 30 apply when these keys are unset.
  details.MaxInstances = config::GetIntWithDefault("max_instances", 16);
  details.CookieRefreshInterval = config::GetIntWithDefault("lb_cookie_refresh_interval", 300);
  details.StatusDetailsRefreshInterval = config::GetIntWithDefault("status_reporting_interval_sec", 30);
  details.StatusMessage = report.Text;
  details.UpgradeStatus = UpgradeStatusText(report.Kind);
  // Only upgrade outcomes carry a timestamp; a plain update leaves both it and UpgradeStatus
  // empty.
  if (report.Kind != StatusKind::Update) details.UpgradeTimestamp = UTCTimestamp(now);
  details.DockerVersion = report.DockerVersion;
  details.ContainerImagesInUse = report.ContainerImagesInUse;
  return request;
}

}  // namespace extender
