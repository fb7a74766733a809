#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// Every key the agent reads, with the type its getter asks for and the values it takes as given.
namespace configcheck {

enum class KeyType { Text, Flag, Number, List };

// The values a number key is used with as written; the agent replaces the others by `instead`,
// or clamps them into the range when there is no `instead`.
struct Range {
  std::int64_t lo;
  std::int64_t hi;
  std::optional<std::int64_t> instead;
  // 0 is the documented way to ask for `instead`, so it is no mistake.
  bool zeroAsksForDefault = false;
};

struct KnownKey {
  std::string_view name;  // dotted, in the case the documentation spells it
  KeyType type;
  std::optional<Range> range;
};

const std::vector<KnownKey>& KnownKeys();
// The key of that dotted name, compared without regard to case, or nullptr.
const KnownKey* FindKnownKey(std::string_view name);
// The tables that hold known keys: "tls", "shared", ...
const std::vector<std::string_view>& KnownSections();

// What the agent uses for `value` of a number key.
std::int64_t EffectiveNumber(const KnownKey& key, std::int64_t value);
// Whether the agent uses `value` as written (or reads 0 as its documented default).
bool TakenAsWritten(const Range& range, std::int64_t value);

}  // namespace configcheck
