/*
 * Checks extender::BuildStatusMessage, which turns a StatusReport, the disk mount list and host
 * statistics into a version 6 status request and logs a warning for each low disk. Build calls it
 * with a fixed clock and captures standard error, so each case yields both the request and its log
 * text. Stats gives every case the same host and memory figures, and Disk builds 100 GiB disks
 * with a chosen free space.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "extender/host_os.hpp"
#include "extender/status_report.hpp"
#include "logging/logging.hpp"
#include "version/version.hpp"

namespace {

using testing::HasSubstr;
using testing::Not;

constexpr std::uint64_t GiB = 1ull << 30;

statusmodel::SystemStats Stats(std::vector<statusmodel::Disk> disks) {
  statusmodel::SystemStats stats;
  stats.HardDisks = std::move(disks);
  // A later test expects a total of 16 GiB and available memory of 6 GiB from this triple.
  stats.VirtualMemory = {16 * GiB, 10 * GiB, 6 * GiB};
  stats.Host.Hostname = "relay-1";
  stats.Host.OS = "linux";
  stats.Host.Platform = "debian";
  stats.Host.PlatformFamily = "debian";
  stats.Host.PlatformVersion = "12.4";
  stats.Host.KernelArch = "x86_64";
  stats.Host.HostID = "5f1c0c57-0000-4000-8000-000000000001";
  return stats;
}

// Only the path, the total and the free space are set; the two remaining fields are zero.
statusmodel::Disk Disk(std::string path, std::uint64_t freeBytes) { return {std::move(path), 100 * GiB, 0, freeBytes, 0}; }

// The 900 ms check that the expected upgrade timestamp, which has whole seconds, drops the
// fraction rather than rounding it up.
const auto kNow = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours(8) +
                  std::chrono::minutes(15) + std::chrono::milliseconds(900);

struct Built {
  extender_protocol::StatusMessageRequest_v6 request;
  std::string log;
};

Built Build(const extender::StatusReport& report, const std::vector<std::string>& mounts,
            const statusmodel::SystemStats& stats) {
  logging::SetShouldWeLogToStdout(true);
  testing::internal::CaptureStderr();
  Built out{extender::BuildStatusMessage(report, mounts, stats, kNow), ""};
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

// An item is "path" or "path:N" with GB or TB, where TB counts as 1024 GB, so 2TB gives 2048. A
// missing, zero or unreadable size falls back to 5, and a negative one is kept. A later item for
// the same path overrides an earlier one, items for unmeasured paths produce no entry, and
// statuses follow the measured disks in order.
TEST(StatusReport, ThresholdsComeFromTheItemAsWritten) {
  struct Case {
    std::vector<std::string> mounts;
    std::vector<std::string> measured;  // what the host statistics measured, in list order
    std::vector<std::int64_t> thresholds;
  };
  const std::vector<Case> cases = {
      {{"/:5GB"}, {"/"}, {5}},
      {{"/data:10GB"}, {"/data"}, {10}},
      {{"/data:2TB"}, {"/data"}, {2048}},
      {{"/data"}, {"/data"}, {5}},
      {{"/data:0GB"}, {"/data"}, {5}},
      {{"/data:-3GB"}, {"/data"}, {-3}},
      {{"/data:lots"}, {"/data"}, {5}},
      // The measured path is trimmed, the key is not: no threshold is found for it.
      {{" /data:7GB"}, {"/data"}, {5}},
      {{"/data:3GB", "/data:9GB"}, {"/data", "/data"}, {9, 9}},
      {{"/:1GB", "/nonexistent:8GB", "/var:20GB"}, {"/", "/var"}, {1, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.mounts));
    std::vector<statusmodel::Disk> disks;
    for (const auto& path : c.measured) disks.push_back(Disk(path, 50 * GiB));
    auto built = Build({}, c.mounts, Stats(disks));
    const auto& got = built.request.StatusDetails.DiskMountStatuses;
    ASSERT_EQ(got.size(), c.measured.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Path, c.measured[i]);
      EXPECT_EQ(got[i].AlertThresholdInGB, c.thresholds[i]);
      EXPECT_EQ(got[i].FreeDiskSpace, static_cast<std::int64_t>(50 * GiB));
      EXPECT_EQ(got[i].TotalDiskSpace, static_cast<std::int64_t>(100 * GiB));
    }
  }
}

// A warning is logged when free space is at or below the threshold: 5 GiB free against 5GB warns,
// and one byte more does not. The amount shows one decimal in GB, or in MB below 1 GiB, so 512 MiB
// prints "512.0 MB". A negative threshold with zero free space gives no warning.
TEST(StatusReport, WarnsWhenFreeSpaceIsAtOrBelowTheThreshold) {
  auto at = Build({}, {"/:5GB", "/data:2TB"}, Stats({Disk("/", 5 * GiB), Disk("/data", 2048 * GiB)}));
  EXPECT_THAT(at.log, HasSubstr("[WARNING] Disk Space is running Low for /: 5.0 GB\n"));
  EXPECT_THAT(at.log, HasSubstr("[WARNING] Disk Space is running Low for /data: 2048.0 GB\n"));

  auto above = Build({}, {"/:5GB"}, Stats({Disk("/", 5 * GiB + 1)}));
  EXPECT_THAT(above.log, Not(HasSubstr("Disk Space")));

  auto small = Build({}, {"/"}, Stats({Disk("/", 512 << 20)}));
  EXPECT_THAT(small.log, HasSubstr("[WARNING] Disk Space is running Low for /: 512.0 MB\n"));

  auto negative = Build({}, {"/:-3GB"}, Stats({Disk("/", 0)}));
  EXPECT_THAT(negative.log, Not(HasSubstr("Disk Space")));
}

// On linux, HostOS is the title-cased platform, then " Linux ", then the version, and HostPlatform
// is the family followed by the version up to its first dot. Darwin gives "MacOS " plus the
// version, and plain "darwin". Empty fields still keep the spaces around "Linux", and a non-ASCII
// first letter is upper-cased too.
TEST(StatusReport, OperatingSystemTexts) {
  struct Case {
    std::string os, platform, family, version;
    std::string hostOS, hostPlatform;
  };
  const std::vector<Case> cases = {
      {"linux", "ubuntu", "debian", "22.04", "Ubuntu Linux 22.04", "debian22"},
      {"darwin", "darwin", "Standalone Workstation", "14.1", "MacOS 14.1", "darwin"},
      {"linux", "REDHAT", "rhel", "9.3", "Redhat Linux 9.3", "rhel9"},
      {"linux", "opensuse-leap", "suse", "15.5", "Opensuse-Leap Linux 15.5", "suse15"},
      {"linux", "debian", "debian", "12", "Debian Linux 12", "debian12"},
      {"linux", "", "", "", " Linux ", ""},
      {"linux", "élan", "x", "1.0", "Élan Linux 1.0", "x1"},
  };
  for (const auto& c : cases) {
    statusmodel::Host host;
    host.OS = c.os;
    host.Platform = c.platform;
    host.PlatformFamily = c.family;
    host.PlatformVersion = c.version;
    EXPECT_EQ(extender::HostOS(host), c.hostOS);
    EXPECT_EQ(extender::HostPlatform(host), c.hostPlatform);
  }
}

// Each word starts in upper case and continues in lower case, with underscores and spaces starting
// new words. A word beginning with a digit stays as it is, and bytes that are not valid UTF-8 pass
// through unchanged.
TEST(StatusReport, TitleCaseKeepsBytesThatAreNotText) {
  EXPECT_EQ(extender::TitleCase("mIXED case_words 2nd"), "Mixed Case_Words 2nd");
  EXPECT_EQ(extender::TitleCase("bad\xff\xfe" "bytes \xc3"), "Bad\xff\xfe" "Bytes \xc3");
}

// The report text goes to both Status and StatusMessage. Only the three finishing kinds set an
// upgrade status and a timestamp, which is the clock in whole seconds with a Z suffix; Update
// leaves both empty.
TEST(StatusReport, UpgradeStatusAndTimestampByKind) {
  struct Case {
    extender::StatusKind kind;
    std::string text, upgradeStatus, timestamp;
  };
  const std::vector<Case> cases = {
      {extender::StatusKind::Update, "", "", ""},
      {extender::StatusKind::Update, "Zirovize v1 started at now", "", ""},
      {extender::StatusKind::Success, "upgraded", "SUCCESS", "2025-01-31T08:15:00Z"},
      {extender::StatusKind::Aborted, "aborted", "ABORTED", "2025-01-31T08:15:00Z"},
      {extender::StatusKind::RolledBack, "rolled back", "ROLLED_BACK", "2025-01-31T08:15:00Z"},
  };
  for (const auto& c : cases) {
    extender::StatusReport report;
    report.Text = c.text;
    report.Kind = c.kind;
    auto request = Build(report, {"/"}, Stats({Disk("/", 50 * GiB)})).request;
    EXPECT_EQ(request.Status, c.text);
    EXPECT_EQ(request.StatusDetails.StatusMessage, c.text);
    EXPECT_EQ(request.StatusDetails.UpgradeStatus, c.upgradeStatus);
    EXPECT_EQ(request.StatusDetails.UpgradeTimestamp, c.timestamp);
  }
}

// The start time is one hour before the fixed clock, so the uptime is 3600 seconds. The other
// fields come from the host statistics, the build version constants, or values the builder sets
// itself.
TEST(StatusReport, FillsEveryOtherFieldFromClientHostAndBuild) {
  extender::StatusReport report;
  report.ClientID = "client-7";
  report.ExtenderStartTimeUTC =
      std::chrono::duration_cast<std::chrono::seconds>(kNow.time_since_epoch()).count() - 3600;
  report.ActiveConnections = 3;
  report.DockerVersion = "24.0.7";
  report.ContainerImagesInUse = "a:1,b:2";
  auto r = Build(report, {"/"}, Stats({Disk("/", 50 * GiB)})).request;

  EXPECT_EQ(r.Version, 6u);
  EXPECT_EQ(r.ClientID, "client-7");
  EXPECT_EQ(r.ClientVersion, version::Version);
  EXPECT_EQ(r.BuildDate, version::BuildDate);
  const auto& d = r.StatusDetails;
  EXPECT_EQ(d.AvailableMemory, static_cast<std::int64_t>(6 * GiB));
  EXPECT_EQ(d.TotalMemory, static_cast<std::int64_t>(16 * GiB));
  EXPECT_EQ(d.HostOS, "Debian Linux 12.4");
  EXPECT_EQ(d.HostPlatform, "debian12");
  EXPECT_EQ(d.HostID, "5f1c0c57-0000-4000-8000-000000000001");
  EXPECT_EQ(d.HostName, "relay-1");
  EXPECT_EQ(d.HostArch, "x86_64");
  EXPECT_EQ(d.ActiveConnections, 3);
  EXPECT_EQ(d.ExtenderUptime, 3600);
  for (const auto* services : {&d.SSHProxies, &d.RDPProxies, &d.SSHBastions, &d.RDPBastions, &d.ExtenderServices}) {
    EXPECT_EQ(*services, "0") << "no HA instances are filed";
  }
  EXPECT_EQ(d.ClientVersion, version::Version);
  EXPECT_EQ(d.BuildDate, version::BuildDate);
  EXPECT_EQ(d.GitVersion, version::GitVersion);
  EXPECT_EQ(d.MaxInstances, 16);
  EXPECT_EQ(d.CookieRefreshInterval, 300);
  EXPECT_EQ(d.StatusDetailsRefreshInterval, 30);
  EXPECT_EQ(d.DockerVersion, "24.0.7");
  EXPECT_EQ(d.ContainerImagesInUse, "a:1,b:2");
}

// Called with no argument, DiskMountList yields the root alone with a 5 GB threshold.
TEST(StatusReport, DefaultDiskListIsTheRootWithFiveGB) {
  EXPECT_EQ(extender::DiskMountList(), std::vector<std::string>{"/:5GB"});
}

}  // namespace
