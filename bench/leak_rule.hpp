#pragma once

#include <string>
#include <vector>

// When the figures of an agent at rest after each soak round show a leak rather than noise.
namespace benchsupport {

struct AtRest {
  int descriptors = 0;
  int threads = 0;
  long residentKiB = 0;
};

// Rounds at the end of a soak that the rule looks at.
inline constexpr std::size_t kLeakRounds = 4;
// How far resident memory must have grown over those rounds to count.
inline constexpr long kLeakGrowthKiB = 4096;

// One line for each count that leaks: descriptors or threads above their value after the first
// round after every one of the last kLeakRounds rounds, or resident memory that grew after every
// one of them and by more than kLeakGrowthKiB in all. Empty when nothing leaks, or when there
// are too few rounds to tell (kLeakRounds + 1 are needed).
std::vector<std::string> Leaks(const std::vector<AtRest>& rounds);

}  // namespace benchsupport
