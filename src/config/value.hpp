#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace config {

// One setting as the file gave it. Dates and times are kept as their TOML text; array elements
// are kept as text because the only array getter returns text.
struct Value {
  enum class Kind { String, Int, Float, Bool, Array, Table };
  Kind kind = Kind::String;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  std::vector<std::string> items;
};

}  // namespace config
