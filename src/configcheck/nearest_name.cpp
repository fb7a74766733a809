/*
 * Suggests the likely intended spelling of an unknown name by edit distance, ignoring case and
 * allowing at most a quarter of the name's length in edits, at least one.
 */
#include "configcheck/nearest_name.hpp"

#include <algorithm>
#include <string>

#include "config/store.hpp"

namespace configcheck {
namespace {

// Edits (insertion, deletion, substitution, swap of neighbours) that turn `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b) {
  // A table of (|a|+1) by (|b|+1) cells, where d[i][j] is the distance between the first i letters
  // of a and the first j letters of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbouring letters in swapped order cost one edit instead of two, so "tsl" is one
      // edit from "tls".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string_view> NearestName(std::string_view name, const std::vector<std::string_view>& candidates) {
  std::string lower = config::LowerCase(name);
  // "retry_intervall" has 15 letters, so 3 edits are allowed; "tls" gets 1.
  size_t allowed = std::max<size_t>(1, lower.size() / 4);
  std::optional<std::string_view> best;
  size_t bestDistance = allowed + 1;
  for (auto candidate : candidates) {
    // The lengths alone rule a candidate out, and keep a long name from costing much.
    size_t gap = lower.size() > candidate.size() ? lower.size() - candidate.size() : candidate.size() - lower.size();
    if (gap > allowed) continue;
    size_t distance = EditDistance(lower, config::LowerCase(candidate));
    // The strict comparison keeps the earliest candidate on a tie, and the candidate is returned
    // in its own spelling, not lower-cased.
    if (distance < bestDistance) {
      best = candidate;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace configcheck
