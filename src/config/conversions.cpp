/*
 * Converts a stored setting to the type a getter asks for, leniently: text is parsed, numbers are
 * compared with zero or printed, and arrays and tables give the zero value of each type except
 * lists. ParseInt tries an exact integer first and falls back to a floating-point reading that
 * Truncate cuts toward zero.
 */
#include "config/conversions.hpp"

#include <charconv>
#include <cmath>

namespace config {
namespace {

// Numbers outside the 64-bit range, infinities and NaN do not convert.
std::int64_t Truncate(double f) {
  // 2^63 is exact as a double, so any f at or above it would overflow the cast while -2^63 itself
  // still fits; 1e19 gives 0 and -3.9 gives -3.
  if (!std::isfinite(f) || f >= 9223372036854775808.0 || f < -9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(f);
}

std::int64_t ParseInt(std::string_view text) {
  if (text.empty()) return 0;
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars rejects a leading '+', so it is skipped; "+-5" and a lone "+" keep it and read as
  // 0.
  if (*first == '+' && text.size() > 1 && text[1] != '-') ++first;
  std::int64_t i = 0;
  // The whole text must be consumed: "1e3" stops at 'e' here and then reads as 1000 below, and
  // "12abc" fails both and gives 0.
  if (auto [end, ec] = std::from_chars(first, last, i); ec == std::errc() && end == last) return i;
  double f = 0;
  // An integer too large for 64 bits fails above, reads here as a double beyond the range, and
  // Truncate turns it into 0; "2.7" gives 2.
  if (auto [end, ec] = std::from_chars(first, last, f, std::chars_format::general);
      ec == std::errc() && end == last) {
    return Truncate(f);
  }
  return 0;
}

}  // namespace

std::optional<bool> ParseBool(std::string_view text) {
  // Exact matches only, so "yes" or "TRue" give no value.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

std::string FloatText(double f) {
  char buffer[400];
  // Fixed notation with no precision gives the shortest round-tripping digits; 1e20 prints as
  // "100000000000000000000" and 0.1 as "0.1".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buffer, end);
}

std::string ToString(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return v.text;
    case Value::Kind::Int: return std::to_string(v.integer);
    case Value::Kind::Float: return FloatText(v.number);
    case Value::Kind::Bool: return v.boolean ? "true" : "false";
    case Value::Kind::Array:
    case Value::Kind::Table: return "";
  }
  return "";
}

bool ToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return ParseBool(v.text).value_or(false);
    case Value::Kind::Int: return v.integer != 0;
    case Value::Kind::Float: return v.number != 0;
    case Value::Kind::Bool: return v.boolean;
    case Value::Kind::Array:
    case Value::Kind::Table: return false;
  }
  return false;
}

std::int64_t ToInt(const Value& v) {
  switch (v.kind) {
    case Value::Kind::String: return ParseInt(v.text);
    case Value::Kind::Int: return v.integer;
    case Value::Kind::Float: return Truncate(v.number);
    case Value::Kind::Bool: return v.boolean ? 1 : 0;
    case Value::Kind::Array:
    case Value::Kind::Table: return 0;
  }
  return 0;
}

std::vector<std::string> ToStringSlice(const Value& v) {
  if (v.kind == Value::Kind::Array) return v.items;
  std::vector<std::string> fields;
  if (v.kind != Value::Kind::String) return fields;
  // Splits on runs of whitespace: "a  b\tc" gives {"a", "b", "c"}, and empty or all-space text
  // gives an empty list.
  constexpr std::string_view space = " \t\n\v\f\r";
  std::string_view rest = v.text;
  while (true) {
    auto start = rest.find_first_not_of(space);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(space);
    fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  return fields;
}

}  // namespace config
