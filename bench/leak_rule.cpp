/*
 * Decides from the figures taken at rest after each soak round whether descriptors, threads or
 * resident memory leak. Each leak found becomes one line of text, ending with the figures it rests
 * on.
 */
#include "leak_rule.hpp"

#include <algorithm>

namespace benchsupport {
namespace {

// Joins the chosen field of each round with single spaces, with no space before the first, e.g.
// descriptors of 12, 13 and 14 give "12 13 14".
template <class T>
std::string Listed(const std::vector<AtRest>& rounds, T AtRest::*figure) {
  std::string text;
  for (const auto& r : rounds) text += (text.empty() ? "" : " ") + std::to_string(r.*figure);
  return text;
}

}  // namespace

std::vector<std::string> Leaks(const std::vector<AtRest>& rounds) {
  // Needs at least 5 rounds, since memory is judged over the last 4 rounds plus the one before
  // them.
  if (rounds.size() < kLeakRounds + 1) return {};
  std::vector<std::string> leaks;
  std::vector<AtRest> last(rounds.end() - kLeakRounds, rounds.end());
  // Descriptors and threads each count as leaking only when every one of the last 4 rounds is
  // strictly above the first round's value, so a single round at or below it clears them.
  for (auto [count, name] : {std::pair{&AtRest::descriptors, "descriptors"}, std::pair{&AtRest::threads, "threads"}}) {
    int first = rounds.front().*count;
    if (std::all_of(last.begin(), last.end(), [&](const AtRest& r) { return r.*count > first; })) {
      leaks.push_back(std::string(name) + " above the first round's " + std::to_string(first) + " after each of the last " +
                      std::to_string(kLeakRounds) + " rounds: " + Listed(last, count));
    }
  }
  // Takes the last 5 rounds so that there are 4 steps. Memory counts as leaking only if each step
  // rose strictly and the total rise exceeds 4096 KiB, e.g. 100000, 101000, 102500, 104000, 105000
  // gives a growth of 5000 and is reported.
  std::vector<AtRest> window(rounds.end() - kLeakRounds - 1, rounds.end());
  bool rising = std::adjacent_find(window.begin(), window.end(), [](const AtRest& a, const AtRest& b) {
                  return b.residentKiB <= a.residentKiB;
                }) == window.end();
  long growth = window.back().residentKiB - window.front().residentKiB;
  if (rising && growth > kLeakGrowthKiB) {
    leaks.push_back("resident memory grew after each of the last " + std::to_string(kLeakRounds) + " rounds, by " +
                    std::to_string(growth) + " KiB in all: " + Listed(window, &AtRest::residentKiB) + " KiB");
  }
  return leaks;
}

}  // namespace benchsupport
