#pragma once

#include <cstdint>

namespace secsh {

// The records' machine-word integers: 64 bits in memory, only the low 32 bits on the wire.
// A signed one therefore reads back as 0 to 4294967295, never negative.
struct Int {
  std::int64_t value = 0;
  constexpr Int() = default;
  constexpr Int(std::int64_t v) : value(v) {}
  constexpr operator std::int64_t() const { return value; }
};

struct Uint {
  std::uint64_t value = 0;
  constexpr Uint() = default;
  constexpr Uint(std::uint64_t v) : value(v) {}
  constexpr operator std::uint64_t() const { return value; }
};

}  // namespace secsh
