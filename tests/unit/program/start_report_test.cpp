/*
 * Checks program::localTimestamp, and program::startReport, which picks the kind and text of the
 * start report from the upgrade and rollback marker files and removes each marker once it has been
 * reported. Zone pins the local time zone so the expected strings are fixed.
 */
#include <cstdlib>
#include <ctime>

#include "fixture.hpp"
#include "program/start_report.hpp"
#include "version/version.hpp"

namespace assemblytest {
namespace {

namespace fs = std::filesystem;

// A fixed instant at 08:15:00 UTC from which every expected text is derived.
const auto kAt = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours(8) + std::chrono::minutes(15);

// Sets TZ for the life of the object.
class Zone {
 public:
  // tzset makes the C library read TZ again; the destructor restores the earlier value, or unsets
  // TZ if there was none.
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTimestamp, SecondsAndTheZoneOffsetOrZ) {
  struct Case {
    const char* tz;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"UTC0", "2025-01-31T08:15:00Z"},
      {"XYZ-01:30", "2025-01-31T09:45:00+01:30"},
      {"ABC5", "2025-01-31T03:15:00-05:00"},
  };
  // POSIX TZ offsets count west as positive: "XYZ-01:30" is 1h30 east, so 08:15 shows as
  // 09:45+01:30, and "ABC5" gives 03:15-05:00. The added 999 ms is dropped, not rounded up.
  for (const auto& c : cases) {
    Zone zone(c.tz);
    EXPECT_EQ(program::localTimestamp(kAt + std::chrono::milliseconds(999)), c.text) << c.tz;
  }
}

using StartReport = Assembly;

TEST_F(StartReport, MarkerFilesDecideTheTextAndAreRemovedOnce) {
  Zone zone("UTC0");
  const std::string v = version::Version;
  const std::string started = "Zirovize v" + v + " started at 2025-01-31T08:15:00Z";
  const std::string upgraded = "Zirovize upgraded to v" + v + " at 2025-01-31T08:15:00Z";
  const std::string rolledBack = "Upgrade failed. Zirovize rolled back to version v" + v + " at 2025-01-31T08:15:00Z";
  using K = extender::StatusKind;
  struct Case {
    std::string name;
    bool upgradedMarker, rolledBackMarker;
    std::vector<std::pair<K, std::string>> reports;  // of successive connections
  };
  // Each report stands for a new connection. With both markers present, the upgraded report comes
  // first, then the rollback, then the plain start, so one marker is used per call.
  const std::vector<Case> cases = {
      {"none", false, false, {{K::Update, started}, {K::Update, started}}},
      {"upgraded", true, false, {{K::Success, upgraded}, {K::Update, started}}},
      {"rolled back", false, true, {{K::RolledBack, rolledBack}, {K::Update, started}}},
      {"both", true, true, {{K::Success, upgraded}, {K::RolledBack, rolledBack}, {K::Update, started}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.upgradedMarker) std::ofstream(std::string(program::kUpgradedMarker));
    if (c.rolledBackMarker) std::ofstream(std::string(program::kRolledBackMarker));
    for (const auto& [kind, text] : c.reports) {
      auto report = program::startReport(kAt);
      EXPECT_EQ(report.kind, kind);
      EXPECT_EQ(report.text, text);
    }
    EXPECT_FALSE(fs::exists(program::kUpgradedMarker));
    EXPECT_FALSE(fs::exists(program::kRolledBackMarker));
  }
}

TEST_F(StartReport, AMarkerThatCannotBeRemovedStillGivesItsReport) {
  Configure("");
  Zone zone("UTC0");
  // A directory in the marker's place: it exists but unlink refuses it.
  fs::create_directories(std::string(program::kUpgradedMarker));
  auto report = program::startReport(kAt);
  EXPECT_EQ(report.kind, extender::StatusKind::Success);
  // The failure is logged as an error with the marker's path, and the report is still Success.
  EXPECT_NE(Log().find("[ERROR] Failed to remove /opt/morvane/extender/upgrades/.upgraded: "), std::string::npos);
}

}  // namespace
}  // namespace assemblytest
