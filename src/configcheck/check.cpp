/*
 * Judges configuration text by reading it through the agent's own TOML reader into a fresh store,
 * listing the findings on its keys in file order and then what the agent needs to start, and
 * formats them with a closing verdict.
 */
#include "configcheck/check.hpp"

#include <algorithm>

#include "config/toml_reader.hpp"
#include "configcheck/key_findings.hpp"
#include "configcheck/start_needs.hpp"
#include "misc/text/read_text_file.hpp"
#include "textfmt/textfmt.hpp"

namespace configcheck {

std::string DefaultPath(Variant variant) {
  return variant == Variant::Carrier ? "/opt/morvane/etc/carrier-config.toml" : "/opt/morvane/etc/extender-config.toml";
}

errors::Result<Report> CheckText(std::string_view text, std::string_view path, Variant variant) {
  // The agent's own reader, so that every value is judged as the agent will see it.
  config::Store store;
  if (auto err = config::MergeToml(store, text, path)) return err;
  Report report;
  AddKeyFindings(store, report);
  // The stable sort keeps keys that share a line in the map's key order, and findings without a
  // line (0) come first; start needs are added after it, so they stay last.
  std::stable_sort(report.findings.begin(), report.findings.end(),
                   [](const Finding& a, const Finding& b) { return a.line < b.line; });
  AddStartNeeds(store, variant, report);
  return report;
}

errors::Result<Report> CheckFile(const std::string& path, Variant variant) {
  auto [text, err] = misc::ReadTextFile(path);
  if (err) return err;
  return CheckText(text, path, variant);
}

std::string FormatReport(const Report& report, std::string_view path) {
  std::string out;
  for (const auto& f : report.findings) {
    out += f.line > 0 ? textfmt::Sprintf("%s:%d: %s\n", path, f.line, f.text)
                      : textfmt::Sprintf("%s: %s\n", path, f.text);
  }
  out += textfmt::Sprintf(report.ready() ? "%s: the agent would start with this configuration\n"
                                         : "%s: the agent would not start with this configuration\n",
                          path);
  return out;
}

}  // namespace configcheck
