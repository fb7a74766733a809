/*
 * Checks that ReadRelayGauge reports the relays open now and the highest count since the previous
 * reading, after which the peak restarts from the open count.
 */
#include <gtest/gtest.h>

#include "heaptrim/relay_gauge.hpp"

namespace {

TEST(RelayGauge, APeakBetweenTwoReadingsIsSeenOnceThenStartsFromTheRelaysOpen) {
  auto start = heaptrim::ReadRelayGauge();
  for (int i = 0; i < 3; ++i) heaptrim::RelayOpened();
  for (int i = 0; i < 2; ++i) heaptrim::RelayClosed();
  auto first = heaptrim::ReadRelayGauge();
  EXPECT_EQ(first.open, start.open + 1);
  EXPECT_EQ(first.peak, start.open + 3);
  auto second = heaptrim::ReadRelayGauge();
  EXPECT_EQ(second.open, start.open + 1);
  EXPECT_EQ(second.peak, start.open + 1);
  // Closing the last relay returns the process-wide gauge to where the test found it.
  heaptrim::RelayClosed();
}

}  // namespace
