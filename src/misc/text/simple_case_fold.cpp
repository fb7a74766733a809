#include "misc/text/simple_case_fold.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace misc {
namespace {

// Code points first, first + stride, ... up to last fold to themselves plus delta.
struct FoldRun {
  char32_t first, last;
  std::int32_t delta;
  std::uint8_t stride;
};

constexpr FoldRun kFoldRuns[] = {
#include "misc/text/simple_case_fold_table.inc"
};

}  // namespace

char32_t SimpleCaseFold(char32_t c) {
  auto run = std::lower_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                              [](const FoldRun& r, char32_t code) { return r.last < code; });
  if (run == std::end(kFoldRuns) || c < run->first || (c - run->first) % run->stride != 0) return c;
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + run->delta);
}

}  // namespace misc
