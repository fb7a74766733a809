/*
 * Checks that metrics::Exposition renders a Registry snapshot taken by Read as text the test
 * reader ParseMetricsText accepts, with each value in its expected series. Family rules are
 * checked across the whole output: a morvane_ prefix, a HELP text, and the _total suffix on
 * counters. Further cases cover a fresh registry, label escaping, the loop-lag histogram, and the
 * reader's rejection of malformed text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"
#include "support/metrics_text.hpp"
#include "version/version.hpp"

namespace {

using metrics::Direction;
using metrics::DialRefusal;
using metrics::RelayKind;
using testing::IsEmpty;

TEST(ExpositionTest, CarriesEveryValueInWellFormedFamilies) {
  metrics::Registry registry;
  registry.CountDial();
  registry.CountDial();
  registry.CountDial();
  registry.CountRefusal(DialRefusal::Target);
  registry.CountRefusal(DialRefusal::DataConnection);
  // Two TCP relays open and one closes, leaving one open, while the single UDP relay stays open.
  registry.RelayOpened(RelayKind::Tcp);
  registry.RelayOpened(RelayKind::Tcp);
  registry.RelayClosed(RelayKind::Tcp);
  registry.RelayOpened(RelayKind::Udp);
  // The two TCP amounts add up in one series: 65536 + 10 = 65546.
  registry.AddRelayed(RelayKind::Tcp, Direction::TargetToServer, 65536);
  registry.AddRelayed(RelayKind::Tcp, Direction::TargetToServer, 10);
  registry.AddRelayed(RelayKind::Udp, Direction::ServerToTarget, 5);
  registry.SetControlConnection("ssh-proxy", "1", true);
  // The later call for the same service and instance replaces the earlier one, so rdp-proxy reads
  // 0.
  registry.SetControlConnection("rdp-proxy", "1", true);
  registry.SetControlConnection("rdp-proxy", "1", false);
  registry.CountReconnect("rdp-proxy");
  registry.CountReconnect("rdp-proxy");
  registry.SetCertificateExpiry(1893456000);

  std::string text = metrics::Exposition(registry.Read());
  auto scraped = testsupport::ParseMetricsText(text);
  // ASSERT stops before values are read from text the reader found faulty, and it prints that
  // text.
  ASSERT_THAT(scraped.errors, IsEmpty()) << text;
  for (const auto& [family, type] : scraped.types) {
    EXPECT_TRUE(family.starts_with("morvane_")) << family;
    EXPECT_FALSE(scraped.help[family].empty()) << family;
    if (type == "counter") {
      EXPECT_TRUE(family.ends_with("_total")) << family;
    }
  }

  // The build-info series carries the build flags and the version as labels, and it reads 1.
  const std::string build = std::string("morvane_build_info{variant=\"") + version::BuildFlags + "\",version=\"" +
                            version::Version + "\"}";
  // Series that were never touched, such as the busy refusal and TCP bytes from server to target,
  // are still present with 0.
  const std::vector<std::pair<std::string, double>> expected = {
      {build, 1},
      {"morvane_dials_total", 3},
      {"morvane_dials_refused_total{reason=\"target\"}", 1},
      {"morvane_dials_refused_total{reason=\"data_connection\"}", 1},
      {"morvane_dials_refused_total{reason=\"busy\"}", 0},
      {"morvane_relays_open{kind=\"tcp\"}", 1},
      {"morvane_relays_open{kind=\"udp\"}", 1},
      {"morvane_relayed_bytes_total{direction=\"target_to_server\",kind=\"tcp\"}", 65546},
      {"morvane_relayed_bytes_total{direction=\"server_to_target\",kind=\"tcp\"}", 0},
      {"morvane_relayed_bytes_total{direction=\"server_to_target\",kind=\"udp\"}", 5},
      {"morvane_control_connections_up{instance=\"1\",service=\"ssh-proxy\"}", 1},
      {"morvane_control_connections_up{instance=\"1\",service=\"rdp-proxy\"}", 0},
      {"morvane_reconnects_total{service=\"rdp-proxy\"}", 2},
      {"morvane_certificate_expiry_timestamp_seconds", 1893456000},
  };
  // Value gives nothing for a missing series, and that fails the comparison with its number.
  for (const auto& [series, value] : expected) EXPECT_EQ(scraped.Value(series), value) << series << "\n" << text;
  EXPECT_EQ(scraped.types["morvane_relays_open"], "gauge");
  EXPECT_EQ(scraped.types["morvane_certificate_expiry_timestamp_seconds"], "gauge");
}

TEST(ExpositionTest, AFreshAgentListsEveryRefusalReasonAndNoCertificate) {
  metrics::Registry registry;
  auto scraped = testsupport::ParseMetricsText(metrics::Exposition(registry.Read()));
  ASSERT_THAT(scraped.errors, IsEmpty());
  // Iterating indices 0 to kDialRefusals - 1 and casting each to DialRefusal relies on the reasons
  // being numbered consecutively from 0.
  for (std::size_t i = 0; i < metrics::kDialRefusals; ++i) {
    std::string reason(metrics::Name(static_cast<DialRefusal>(i)));
    EXPECT_EQ(scraped.Value("morvane_dials_refused_total{reason=\"" + reason + "\"}"), 0) << reason;
  }
  // The expiry family appears only once a certificate expiry has been set.
  EXPECT_FALSE(scraped.types.contains("morvane_certificate_expiry_timestamp_seconds"));
  EXPECT_EQ(scraped.Value("morvane_dials_total"), 0);
}

// Service names come from the configuration file and may hold anything.
TEST(ExpositionTest, LabelValuesAreEscaped) {
  // Each name holds a quote, a backslash, a line feed or text shaped like a label set, all of
  // which the exposition must escape.
  const std::vector<std::string> services = {"quote\"d", "back\\slash", "two\nlines", "ends with \\", "{a=\"b\"}"};
  metrics::Registry registry;
  for (const auto& service : services) registry.SetControlConnection(service, "1", true);
  std::string text = metrics::Exposition(registry.Read());
  auto scraped = testsupport::ParseMetricsText(text);
  ASSERT_THAT(scraped.errors, IsEmpty()) << text;
  for (const auto& service : services) {
    // The lookup uses the unescaped name, so the reader must undo the escaping for the series to
    // be found.
    EXPECT_EQ(scraped.Value("morvane_control_connections_up{instance=\"1\",service=\"" + service + "\"}"), 1)
        << service << "\n" << text;
  }
}

// Each lag lands in the first bucket whose bound it does not exceed; the buckets count upwards.
TEST(ExpositionTest, LoopLagIsACumulativeHistogram) {
  using std::chrono::milliseconds;
  metrics::Registry registry;
  // Worked through: 0 and 1 ms fall in 0.001, 2 ms in 0.005, 100 ms in 0.1, 1.5 s in 5, and 60 s
  // only in +Inf, which gives the cumulative counts below.
  for (auto lag : {milliseconds(0), milliseconds(1), milliseconds(2), milliseconds(100), milliseconds(1500),
                   milliseconds(60000)}) {
    registry.AddLoopLag(lag);
  }
  std::string text = metrics::Exposition(registry.Read());
  auto scraped = testsupport::ParseMetricsText(text);
  ASSERT_THAT(scraped.errors, IsEmpty()) << text;
  EXPECT_EQ(scraped.types["morvane_io_loop_lag_seconds"], "histogram");
  const std::vector<std::pair<std::string, double>> buckets = {
      {"0.001", 2}, {"0.005", 3}, {"0.025", 3}, {"0.1", 4}, {"0.5", 4}, {"1", 4}, {"5", 5}, {"30", 5}, {"+Inf", 6},
  };
  for (const auto& [le, n] : buckets) {
    EXPECT_EQ(scraped.Value("morvane_io_loop_lag_seconds_bucket{le=\"" + le + "\"}"), n) << le << "\n" << text;
  }
  EXPECT_EQ(scraped.Value("morvane_io_loop_lag_seconds_count"), 6);
  // The sum is 0 + 0.001 + 0.002 + 0.1 + 1.5 + 60 = 61.603 seconds; a missing sum reads as 0 and
  // fails.
  EXPECT_NEAR(scraped.Value("morvane_io_loop_lag_seconds_sum").value_or(0), 61.603, 1e-6);
}

// The reader above stands in for a scraper, so it must see what a scraper refuses.
TEST(ExpositionTest, TheTestsReaderRefusesBrokenText) {
  // Each text breaks one rule of the format, such as a family split across non-adjacent lines, or
  // histogram buckets that decrease or disagree with the count.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"no TYPE", "morvane_x 1\n"},
      {"bad value", "# TYPE morvane_x gauge\nmorvane_x one\n"},
      {"no line feed at the end", "# TYPE morvane_x gauge\nmorvane_x 1"},
      {"bad escape", "# TYPE morvane_x gauge\nmorvane_x{a=\"\\q\"} 1\n"},
      {"unterminated labels", "# TYPE morvane_x gauge\nmorvane_x{a=\"b} 1\n"},
      {"series twice", "# TYPE morvane_x gauge\nmorvane_x 1\nmorvane_x 2\n"},
      {"family split", "# TYPE morvane_x gauge\n# TYPE morvane_y gauge\nmorvane_x 1\nmorvane_y 1\nmorvane_x{a=\"b\"} 1\n"},
      {"unknown type", "# TYPE morvane_x meter\nmorvane_x 1\n"},
      {"bad name", "# TYPE 1x gauge\n1x 1\n"},
      {"histogram without +Inf", "# TYPE morvane_h histogram\nmorvane_h_bucket{le=\"1\"} 1\nmorvane_h_count 1\n"},
      {"bucket without le", "# TYPE morvane_h histogram\nmorvane_h_bucket 1\n"},
      {"buckets that fall",
       "# TYPE morvane_h histogram\nmorvane_h_bucket{le=\"1\"} 2\nmorvane_h_bucket{le=\"+Inf\"} 1\nmorvane_h_count 1\n"},
      {"count apart from +Inf", "# TYPE morvane_h histogram\nmorvane_h_bucket{le=\"+Inf\"} 2\nmorvane_h_count 1\n"},
      {"bare histogram sample", "# TYPE morvane_h histogram\nmorvane_h 1\n"},
  };
  for (const auto& [name, text] : broken) {
    // The reader must report at least one error for every text.
    EXPECT_THAT(testsupport::ParseMetricsText(text).errors, testing::Not(IsEmpty())) << name;
  }
}

}  // namespace
