/*
 * Checks benchsupport::Leaks against runs of rounds that Rounds builds from one steady baseline
 * plus a change per round. Counts of descriptors and threads are judged on whether they stay above
 * the first round, and resident memory on whether it grew after each of the last rounds and by
 * enough. Each case expects either no leak line or exactly one line naming the figure that leaked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "leak_rule.hpp"

namespace {

using benchsupport::AtRest;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// Resident memory is counted in KiB, so one MiB is 1024 of them.
constexpr long kMiB = 1024;

// Rounds whose figures at rest are steady, then `changed` applied to the round numbered i.
std::vector<AtRest> Rounds(int n, const std::function<void(int, AtRest&)>& changed = {}) {
  std::vector<AtRest> rounds;
  for (int i = 0; i < n; ++i) {
    AtRest r{12, 8, 80 * kMiB};
    // An empty std::function means no change, so every round keeps the baseline.
    if (changed) changed(i, r);
    rounds.push_back(r);
  }
  return rounds;
}

TEST(LeakRule, CountsThatStayAboveTheFirstRoundLeakOthersDoNot) {
  struct Case {
    std::string name;
    std::vector<AtRest> rounds;
    std::string leak;  // a word of the one leak line, or empty for none
  };
  // The lost-once case leaks because rounds 2 to 7 all sit one above round 0. In the
  // back-to-the-start case round 5 returns to round 0's count, and in the early-rounds case rounds
  // 4 to 7 do, so neither leaks. Four rounds are too few even for a steady climb.
  const std::vector<Case> cases = {
      {"steady", Rounds(8), ""},
      {"one descriptor more after every round", Rounds(8, [](int i, AtRest& r) { r.descriptors += i; }),
       "descriptors"},
      {"one descriptor lost once and never given back", Rounds(8, [](int i, AtRest& r) { r.descriptors += i >= 2; }),
       "descriptors"},
      {"descriptors back to the start after one of the last rounds",
       Rounds(8, [](int i, AtRest& r) { r.descriptors += i != 0 && i != 5; }), ""},
      {"descriptors up in early rounds only", Rounds(8, [](int i, AtRest& r) { r.descriptors += i == 2 || i == 3; }),
       ""},
      {"a thread more after every round", Rounds(8, [](int i, AtRest& r) { r.threads += i; }), "threads"},
      {"too few rounds to tell", Rounds(4, [](int i, AtRest& r) { r.descriptors += i; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaks = benchsupport::Leaks(c.rounds);
    if (c.leak.empty()) {
      EXPECT_THAT(leaks, IsEmpty());
    } else {
      EXPECT_THAT(leaks, ElementsAre(HasSubstr(c.leak)));
    }
  }
}

TEST(LeakRule, MemoryLeaksOnlyWhenItGrewAfterEachOfTheLastRoundsAndByEnough) {
  struct Case {
    std::string name;
    std::vector<long> deltaKiB;  // added to the resident memory of each round in turn
    bool leak;
  };
  const std::vector<Case> cases = {
      {"growing 2 MiB a round", {0, 2 * kMiB, 4 * kMiB, 6 * kMiB, 8 * kMiB, 10 * kMiB}, true},
      {"growing a little every round: noise", {0, 100, 200, 300, 400, 500}, false},
      {"growing by more than the threshold in all, with one dip",
       {0, 3 * kMiB, 6 * kMiB, 5 * kMiB, 9 * kMiB, 12 * kMiB}, false},
      {"one jump, then flat", {0, 20 * kMiB, 20 * kMiB, 20 * kMiB, 20 * kMiB, 20 * kMiB}, false},
      {"flat, then growing over the last rounds only", {0, 0, 0, 2 * kMiB, 4 * kMiB, 6 * kMiB, 8 * kMiB}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rounds = Rounds(static_cast<int>(c.deltaKiB.size()), [&](int i, AtRest& r) { r.residentKiB += c.deltaKiB[i]; });
    auto leaks = benchsupport::Leaks(rounds);
    if (c.leak) {
      EXPECT_THAT(leaks, ElementsAre(HasSubstr("resident memory")));
    } else {
      EXPECT_THAT(leaks, IsEmpty());
    }
  }
}

}  // namespace
