/*
 * Compares every key in the store with the table of known keys, reporting unknown keys and
 * sections with a suggested name and known keys whose values the agent would reject or read
 * differently, each saying what the agent uses instead. The store's sorted map puts a table before
 * its dotted children, so once a table is reported its keys are skipped.
 */
#include "configcheck/key_findings.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "config/conversions.hpp"
#include "configcheck/key_table.hpp"
#include "configcheck/nearest_name.hpp"
#include "metrics/listen_address.hpp"
#include "textfmt/textfmt.hpp"

namespace configcheck {
namespace {

using Kind = config::Value::Kind;

const std::vector<std::string_view>& KnownKeyNames() {
  // Built once from KnownKeys, so NearestName chooses among exactly the table's names.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& key : KnownKeys()) out.push_back(key.name);
    return out;
  }();
  return names;
}

// With no dot, rfind gives npos, which plus one wraps to 0 and yields the whole name.
std::string_view Leaf(std::string_view name) { return name.substr(name.rfind('.') + 1); }

// A known key of the same last name in another table: the key was written below the wrong
// [section] line, or without its section.
std::optional<std::string_view> SameLeafElsewhere(std::string_view name) {
  std::string leaf = config::LowerCase(Leaf(name));
  // The first match in the table's order wins, and case is ignored.
  for (const auto& key : KnownKeys()) {
    if (config::LowerCase(Leaf(key.name)) == leaf) return key.name;
  }
  return std::nullopt;
}

std::string UnknownKey(const std::string& name) {
  std::string text = textfmt::Sprintf("unknown key %s: the agent ignores it", name);
  // A same-last-name match is preferred to a near spelling: "x.port" with a known "y.port"
  // suggests y.port.
  if (auto moved = SameLeafElsewhere(name)) {
    return textfmt::Sprintf("%s; did you mean %s? A key belongs to the [section] above it", text, *moved);
  }
  if (auto near = NearestName(name, KnownKeyNames())) return textfmt::Sprintf("%s; did you mean %s?", text, *near);
  return text;
}

std::string UnknownSection(const std::string& name) {
  std::string text = textfmt::Sprintf("unknown section [%s]: the agent ignores it and its keys", name);
  if (auto near = NearestName(name, KnownSections())) return textfmt::Sprintf("%s; did you mean [%s]?", text, *near);
  return text;
}

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::String: return "a string";
    case Kind::Int: return "an integer";
    case Kind::Float: return "a floating-point number";
    case Kind::Bool: return "a boolean";
    case Kind::Array: return "an array";
    case Kind::Table: return "a table";
  }
  return "a value";
}

std::string RangeText(const Range& r) {
  // A maximum upper bound means only the lower one applies.
  if (r.hi == std::numeric_limits<std::int64_t>::max()) return textfmt::Sprintf("less than %d", r.lo);
  return textfmt::Sprintf("outside %d to %d", r.lo, r.hi);
}

std::optional<std::string> NumberFinding(const KnownKey& key, const config::Value& value) {
  std::int64_t read = config::ToInt(value);
  std::int64_t used = EffectiveNumber(key, read);
  // A quoted number is read as that number; other text reads as 0.
  bool number = value.kind == Kind::Int || (value.kind == Kind::String && std::to_string(read) == value.text);
  if (!number) {
    return textfmt::Sprintf("%s should be an integer, not %s; the agent uses %d instead", key.name,
                            KindName(value.kind), used);
  }
  // The range is checked only for values that were integers.
  if (key.range && !TakenAsWritten(*key.range, read)) {
    return textfmt::Sprintf("%s is %d, %s; the agent uses %d instead", key.name, read, RangeText(*key.range), used);
  }
  return std::nullopt;
}

// Text keys whose form the agent checks when it starts.
std::optional<std::string> TextFinding(const KnownKey& key, const std::string& text) {
  // Only the metrics address is checked, and only when it is given.
  if (key.name != "metrics.listen_address" || text.empty()) return std::nullopt;
  auto address = metrics::ParseListenAddress(text);
  if (!address.err) return std::nullopt;
  return textfmt::Sprintf("metrics.listen_address: %v; the agent serves no metrics and health", address.err);
}

std::optional<std::string> ValueFinding(const KnownKey& key, const config::Value& value) {
  switch (key.type) {
    case KeyType::Number: return NumberFinding(key, value);
    case KeyType::Flag:
      // Ints pass because ToBool compares them with zero; floats and unrecognised text are
      // reported with what ToBool makes of them.
      if (value.kind == Kind::Bool || value.kind == Kind::Int ||
          (value.kind == Kind::String && config::ParseBool(value.text))) {
        return std::nullopt;
      }
      return textfmt::Sprintf("%s should be true or false, not %s; the agent uses %t instead", key.name,
                              KindName(value.kind), config::ToBool(value));
    case KeyType::Text:
      // Ints, floats and booleans are accepted as text because ToString prints them.
      if (value.kind != Kind::Array && value.kind != Kind::Table) return TextFinding(key, config::ToString(value));
      return textfmt::Sprintf("%s should be a string, not %s; the agent uses an empty string instead", key.name,
                              KindName(value.kind));
    case KeyType::List:
      // A string is accepted because ToStringSlice splits it on whitespace.
      if (value.kind == Kind::Array || value.kind == Kind::String) return std::nullopt;
      return textfmt::Sprintf("%s should be an array of strings, not %s; the agent uses an empty list instead",
                              key.name, KindName(value.kind));
  }
  return std::nullopt;
}

bool Inside(const std::string& key, const std::vector<std::string>& tables) {
  // The trailing dot keeps table "log" from covering "logging.level".
  return std::any_of(tables.begin(), tables.end(),
                     [&](const std::string& t) { return key.starts_with(t + "."); });
}

bool IsKnownSection(const std::string& name) {
  const auto& sections = KnownSections();
  return std::any_of(sections.begin(), sections.end(),
                     [&](std::string_view s) { return config::LowerCase(s) == name; });
}

}  // namespace

void AddKeyFindings(const config::Store& store, Report& report) {
  std::vector<std::string> reportedTables;  // their keys are part of what was reported
  for (const auto& [key, value] : store.values) {
    // Keys below a table reported earlier are already covered by that finding.
    if (Inside(key, reportedTables)) continue;
    auto at = store.lines.find(key);
    std::uint32_t line = at == store.lines.end() ? 0 : at->second;
    std::optional<std::string> text;
    // A known key is judged by its value, any other leaf is unknown, and a table of a known
    // section gives no finding itself while its keys are checked one by one.
    if (const KnownKey* known = FindKnownKey(key)) {
      text = ValueFinding(*known, value);
    } else if (value.kind != Kind::Table) {
      text = UnknownKey(key);
    } else if (!IsKnownSection(key)) {
      text = UnknownSection(key);
    }
    if (!text) continue;
    report.findings.push_back({line, std::move(*text)});
    // Only tables that drew a finding hide their keys.
    if (value.kind == Kind::Table) reportedTables.push_back(key);
  }
}

}  // namespace configcheck
