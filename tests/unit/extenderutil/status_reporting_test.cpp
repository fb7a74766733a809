/*
 * Runs a plain and an HA supervisor together for 95 s of virtual time under several values of
 * status_reporting_interval_sec. It counts the status updates each HA connection receives. Each
 * case writes its settings to a file and reads them before the fixture starts capturing the log. A
 * zero or negative interval disables reporting.
 */
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "supervision.hpp"

namespace supervisortest {
namespace {

struct ReportingCase {
  const char* name;
  const char* config;
  long reportsIn95s;  // per reporter and HA connection
};

class StatusReporting : public Supervision, public testing::WithParamInterface<ReportingCase> {
 protected:
  void SetUp() override {
    // The test binary runs over a private, empty /opt/morvane.
    std::filesystem::create_directories("/opt/morvane/etc");
    // The file is truncated so each case starts from only its own settings; the default case
    // writes an empty file.
    std::ofstream("/opt/morvane/etc/supervisor-test.toml", std::ios::trunc) << GetParam().config;
    config::ReadSettings({"supervisor-test"});
    Supervision::SetUp();
  }
};

// Two supervisors, so two reporters; each walks the whole registry, which holds only the HA
// instances.
TEST_P(StatusReporting, EveryReporterUpdatesEveryHAConnectionEachInterval) {
  sim.factory->scripts = {{"1", {Up(10h)}}, {"a", {Up(10h)}}, {"b", {Up(10h)}}};
  sim.resolver->answers = {
      {haresolver::Instances{{"a", Cookie{"SRV", "1"}}, {"b", std::nullopt}}, {}}};
  sim.StartPlain();
  sim.StartHA("report-test", 300s);
  sim.RunFor(95s);

  // Each of the two reporters walks the registry, so each HA connection gets twice the
  // per-reporter count. For example, a 10 s interval reports at 10, 20 and so on up to 90 s,
  // giving 2 × 9 = 18.
  long expected = 2 * GetParam().reportsIn95s;
  for (const char* id : {"a", "b"}) {
    auto conn = sim.factory->For(id).at(0);
    EXPECT_EQ(conn->statusTexts, std::vector<std::string>(expected, "")) << id;
  }
  EXPECT_TRUE(sim.factory->For("1").at(0)->statusTexts.empty())
      << "connections without HA get none";
  if (GetParam().reportsIn95s == 0) {
    EXPECT_TRUE(LoggedAt("DEBUG", "Status reporting is disabled"));
    EXPECT_FALSE(Logged("Sending status report"));
  } else {
    EXPECT_TRUE(LoggedAt("DEBUG", "Sending status report"));
    EXPECT_TRUE(LoggedAt("DEBUG", "Service identifier: a"));
    EXPECT_TRUE(LoggedAt("DEBUG", "Service identifier: b"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, StatusReporting,
    testing::Values(ReportingCase{"Default", "", 3},
                    ReportingCase{"TenSeconds", "status_reporting_interval_sec = 10\n", 9},
                    ReportingCase{"Zero", "status_reporting_interval_sec = 0\n", 0},
                    ReportingCase{"Negative", "status_reporting_interval_sec = -5\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace supervisortest
