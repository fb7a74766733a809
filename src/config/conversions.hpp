#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.hpp"

// The getters' conversions: a value of another type is converted where that makes sense and
// gives the getter's zero value otherwise.
namespace config {

std::string ToString(const Value& v);
bool ToBool(const Value& v);
std::int64_t ToInt(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; nothing else.
std::optional<bool> ParseBool(std::string_view text);
// Shortest text that reads back as the same number, without an exponent.
std::string FloatText(double f);

}  // namespace config
