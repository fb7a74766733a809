/*
 * Parses Prometheus text exposition into a MetricsText, line by line, and collects every format
 * error as a message carrying its line number instead of stopping at the first one. HELP and TYPE
 * lines fill the per-family tables. Each sample line is split into name, labels, value and
 * optional timestamp, and is stored under a canonical series key. Along the way the parser tracks
 * which family is current, which families are finished and which have samples, so it can flag
 * families that come back or get a TYPE late. A histogram's bucket order is checked as its samples
 * arrive, and its +Inf bucket and _count are checked after the last line.
 */
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// A reader of the Prometheus text exposition format 0.0.4 that is strict where a scraper is:
// it gives the samples and lists every line that breaks the format.
namespace testsupport {

struct MetricsText {
  std::map<std::string, std::string> help;   // family: text, unescaped
  std::map<std::string, std::string> types;  // family: counter, gauge, ...
  // Series as "name" or "name{a=\"x\",b=\"y\"}" with the labels sorted and values unescaped.
  std::map<std::string, double> samples;
  std::vector<std::string> errors;

  // The series must be spelled in the canonical form built by ParseMetricsText, with labels sorted
  // by name and values unescaped, or it is not found.
  std::optional<double> Value(const std::string& series) const {
    auto it = samples.find(series);
    if (it == samples.end()) return std::nullopt;
    return it->second;
  }
};

namespace metricstext {

// Letters, digits, '_' and ':', not starting with a digit; the empty string is rejected.
inline bool MetricName(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
  }
  return true;
}

inline bool LabelName(std::string_view s) { return MetricName(s) && s.find(':') == std::string_view::npos; }

// Unescapes text from `at` up to the `stop` character or the end, leaving `at` there. False
// after an escape other than \n, \\ and, when the stop is a quote, \".
inline bool ReadEscaped(std::string_view text, std::size_t& at, char stop, std::string& out) {
  bool ok = true;
  for (; at < text.size() && text[at] != stop; ++at) {
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    // A backslash at the very end reads as '\0', which falls into the error branch; the loop's
    // ++at then ends the scan.
    char next = at + 1 < text.size() ? text[++at] : '\0';
    if (next == 'n') {
      out += '\n';
    } else if (next == '\\' || (next == '"' && stop == '"')) {
      out += next;
    } else {
      ok = false;
    }
  }
  return ok;
}

inline std::optional<double> Number(std::string_view s) {
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed by strtod, so "1x" and "" are both rejected.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace metricstext

inline MetricsText ParseMetricsText(std::string_view text) {
  using namespace metricstext;
  MetricsText out;
  std::set<std::string> finished;  // families whose lines have ended
  std::set<std::string> sampled;   // families with samples so far
  // Histograms: the bound and count of the last bucket seen.
  std::map<std::string, std::pair<double, double>> buckets;
  std::string current;
  int lineNumber = 0;
  auto fail = [&](const std::string& why) { out.errors.push_back("line " + std::to_string(lineNumber) + ": " + why); };
  // Moving to another family marks the previous one finished. Families a, b, a report an error on
  // the second a.
  auto enter = [&](const std::string& family) {
    if (family == current) return;
    if (finished.contains(family)) fail(family + " appears again after other families");
    if (!current.empty()) finished.insert(current);
    current = family;
  };
  // This error has no line number because it concerns the text as a whole.
  if (!text.empty() && text.back() != '\n') out.errors.push_back("the text does not end with a line feed");

  std::size_t at = 0;
  while (at < text.size()) {
    ++lineNumber;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // On a last line without a line feed, at becomes text.size() + 1 and the loop ends.
    at = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      bool isHelp = line[2] == 'H';
      std::string_view rest = line.substr(7);
      std::size_t space = rest.find(' ');
      std::string name(rest.substr(0, space));
      std::string value(space == std::string_view::npos ? "" : rest.substr(space + 1));
      if (!MetricName(name)) fail("bad metric name '" + name + "'");
      enter(name);
      auto& table = isHelp ? out.help : out.types;
      // A second HELP or TYPE is reported and still overwrites the first.
      if (table.contains(name)) fail(std::string(isHelp ? "second HELP" : "second TYPE") + " for " + name);
      if (isHelp) {
        std::string unescaped;
        std::size_t from = 0;
        // A stop of '\0' makes the read run to the end of the HELP value.
        if (!ReadEscaped(value, from, '\0', unescaped)) fail("bad escape in HELP of " + name);
        table[name] = unescaped;
      } else {
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.contains(value)) fail("unknown type '" + value + "' for " + name);
        if (sampled.contains(name)) fail("TYPE of " + name + " after its samples");
        table[name] = value;
      }
      continue;
    }
    if (line.starts_with("#")) continue;

    // name[{labels}] value [timestamp]
    std::size_t nameEnd = line.find_first_of("{ ");
    std::string name(line.substr(0, nameEnd));
    if (!MetricName(name)) {
      fail("bad metric name '" + name + "'");
      continue;
    }
    // A histogram's series belong to its family: name_bucket, name_sum and name_count.
    std::string family = name;
    // The min keeps substr from underflowing on short names. "req_bucket" maps to family "req"
    // only if "req" already has TYPE histogram; contains() is checked first, so operator[] never
    // inserts an entry.
    for (std::string_view part : {"_bucket", "_sum", "_count"}) {
      std::string base = name.substr(0, name.size() - std::min(name.size(), part.size()));
      if (name.ends_with(part) && out.types.contains(base) && out.types[base] == "histogram") family = base;
    }
    const bool bucket = family != name && name.ends_with("_bucket");
    if (out.types.contains(family) && out.types[family] == "histogram" && family == name) {
      fail("histogram " + name + " has a sample without _bucket, _sum or _count");
    }
    enter(family);
    sampled.insert(family);
    // The error is recorded and parsing goes on, so the sample is still kept.
    if (!out.types.contains(family)) fail(name + " has no TYPE line before it");
    std::map<std::string, std::string> labels;
    std::size_t i = nameEnd == std::string_view::npos ? line.size() : nameEnd;
    bool broken = false;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (i < line.size() && line[i] != '}') {
        std::size_t eq = line.find('=', i);
        // Each label must read name="...; anything else counts as unterminated.
        if (eq == std::string_view::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
          broken = true;
          break;
        }
        std::string label(line.substr(i, eq - i));
        if (!LabelName(label)) fail("bad label name '" + label + "' in " + name);
        std::string value;
        std::size_t j = eq + 2;
        if (!ReadEscaped(line, j, '"', value)) fail("bad escape in a label value of " + name);
        // j reached the end of the line without a closing quote.
        if (j >= line.size()) {
          broken = true;
          break;
        }
        if (!labels.emplace(label, value).second) fail("label " + label + " twice in " + name);
        i = j + 1;
        // The comma is optional, so a trailing comma before '}' is accepted.
        if (i < line.size() && line[i] == ',') ++i;
      }
      if (broken || i >= line.size()) {
        fail("unterminated labels in " + name);
        continue;
      }
      ++i;  // past '}'
    }
    // Exactly one space must follow the name or the closing brace.
    if (i >= line.size() || line[i] != ' ') {
      fail("no value for " + name);
      continue;
    }
    std::string_view rest = line.substr(i + 1);
    std::size_t space = rest.find(' ');
    auto value = Number(rest.substr(0, space));
    if (!value) fail("bad value '" + std::string(rest.substr(0, space)) + "' for " + name);
    if (space != std::string_view::npos) {
      std::string_view stamp = rest.substr(space + 1);
      bool digits = !stamp.empty();
      for (std::size_t k = 0; k < stamp.size(); ++k) {
        // A timestamp is an integer, with a '-' allowed only as its first character.
        if (!std::isdigit(static_cast<unsigned char>(stamp[k])) && !(k == 0 && stamp[k] == '-')) digits = false;
      }
      if (!digits) fail("bad timestamp for " + name);
    }
    // The labels map is ordered, so x{b="2",a="1"} becomes x{a="1",b="2"}; values are written back
    // without re-escaping.
    std::string series = name;
    if (!labels.empty()) {
      series += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) series += ',';
        first = false;
        series += k + "=\"" + v + "\"";
      }
      series += '}';
    }
    // An unparsable value is stored as 0 after its error has been reported.
    if (!out.samples.emplace(series, value.value_or(0)).second) fail("series " + series + " twice");
    if (bucket) {
      auto le = labels.find("le");
      if (le == labels.end() || !Number(le->second)) {
        fail("bucket of " + family + " without a numeric le label");
      } else if (value) {
        // The first bucket of a family only seeds the record. Each later bucket needs a strictly
        // larger le and a count that is not smaller: le 0.5 with count 3, followed by le 1 with
        // count 2, fails.
        auto [last, first] = buckets.try_emplace(family, *Number(le->second), *value);
        if (!first && (*Number(le->second) <= last->second.first || *value < last->second.second)) {
          fail("buckets of " + family + " are not in ascending order with counts that never fall");
        }
        last->second = {*Number(le->second), *value};
      }
    }
  }
  for (const auto& [family, last] : buckets) {
    if (last.first != std::numeric_limits<double>::infinity()) out.errors.push_back(family + " has no +Inf bucket");
    // A missing _count gives nullopt, which never equals the bucket count, so it is reported here
    // as well.
    if (out.Value(family + "_count") != last.second) out.errors.push_back(family + "_count differs from its +Inf bucket");
  }
  return out;
}

}  // namespace testsupport
