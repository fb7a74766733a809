/*
 * Drives TrimPolicy::Tick through sequences of ticks and checks on which ticks it asks for a trim.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heaptrim/trim_policy.hpp"

namespace {

// One tick: the relays open at its end, the most open at once during it, and whether the
// policy should trim then.
struct Tick {
  std::size_t open;
  std::size_t peak;
  bool trim;
};

struct Scenario {
  std::string name;
  std::vector<Tick> ticks;
};

// In these scenarios a trim comes only on a tick whose peak equals its open count, after the open
// count has fallen to at most a quarter of the high point since the last trim and by at least 256.
// For example, 256 to 0 trims, while 300 to 45 falls only 255 and does not.
TEST(TrimPolicy, TrimsOnceAfterABurstHasClosedAndStayedClosedForATick) {
  const std::vector<Scenario> scenarios = {
      {"a burst closes: the tick it closed in is left alone, the next trims, later ones do not",
       {{0, 0, false}, {10000, 10000, false}, {0, 10000, false}, {0, 0, true}, {0, 0, false}}},
      {"a burst comes and goes within one tick",
       {{3, 3, false}, {3, 10000, false}, {3, 3, true}, {3, 3, false}}},
      {"relays stay up: nothing to give back", {{10000, 10000, false}, {10000, 10000, false}, {9000, 10000, false}}},
      {"a fall too small to pay", {{300, 300, false}, {45, 300, false}, {45, 45, false}, {45, 45, false}}},
      {"the smallest fall that pays", {{256, 256, false}, {0, 256, false}, {0, 0, true}}},
      {"a fall to half the high point is not down yet",
       {{10000, 10000, false}, {5000, 10000, false}, {5000, 5000, false}, {5000, 5000, false}}},
      {"a slow fall trims once it is down to a quarter, and again once it has fallen further",
       {{8000, 8000, false}, {4000, 8000, false}, {2000, 4000, false}, {2000, 2000, true}, {0, 2000, false},
        {0, 0, true}}},
      {"a new burst during the tick after the fall holds the trim back",
       {{10000, 10000, false}, {0, 10000, false}, {0, 6000, false}, {0, 0, true}}},
      {"after a trim the high point starts again from where the relays were",
       {{4000, 4000, false}, {900, 4000, false}, {900, 900, true}, {1000, 1000, false}, {700, 1000, false},
        {700, 700, false}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Each scenario gets a new policy, so no high point carries over from the previous one.
    heaptrim::TrimPolicy policy;
    for (std::size_t i = 0; i < s.ticks.size(); ++i) {
      const auto& t = s.ticks[i];
      // The index, open and peak in the message point at the first tick that disagrees.
      EXPECT_EQ(policy.Tick(t.open, t.peak), t.trim) << "tick " << i << ": open " << t.open << ", peak " << t.peak;
    }
  }
}

}  // namespace
