/*
 * Command-line front end that reads options, picks the configuration variant and file, runs
 * configcheck::CheckFile and prints the formatted report to stdout. The exit status is 0 when the
 * report is ready, 1 when it is not, and 2 for usage errors or a failed check; help exits 0.
 */
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "configcheck/check.hpp"

namespace {

constexpr std::string_view kUsage =
    "Usage: morvane-config-check [-carrier] [FILE]\n"
    "Checks a configuration file of the relay agent: unknown keys, values the agent reads otherwise,\n"
    "the services enabled and what a start still needs. Without FILE it checks the file the agent\n"
    "reads: /opt/morvane/etc/extender-config.toml, or /opt/morvane/etc/carrier-config.toml with\n"
    "-carrier (the Carrier).\n"
    "Exit status: 0 when the agent would start with it, 1 when not, 2 when it cannot be read.\n";

// Writes the problem and then the usage to stderr; %.*s prints string_views that need not end in
// NUL. Returning 2 lets main return the call directly.
int UsageError(std::string_view problem) {
  std::fprintf(stderr, "%.*s\n%.*s", static_cast<int>(problem.size()), problem.data(), static_cast<int>(kUsage.size()),
               kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  auto variant = configcheck::Variant::Zirovize;
  std::optional<std::string> path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-carrier" || arg == "--carrier") {
      variant = configcheck::Variant::Carrier;
    } else if (arg == "-h" || arg == "-help" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    } else if (arg.size() > 1 && arg.front() == '-') {
      return UsageError("unknown option " + arg);
    } else if (arg.empty()) {
      return UsageError("the file name is empty");
    } else if (path) {
      return UsageError("more than one file given");
    } else {
      path = arg;
    }
  }
  // The default path is chosen after the loop, so "-carrier" selects the carrier file even when it
  // comes after other arguments.
  std::string file = path.value_or(configcheck::DefaultPath(variant));
  auto [report, err] = configcheck::CheckFile(file, variant);
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 2;
  }
  std::string text = configcheck::FormatReport(report, file);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.ready() ? 0 : 1;
}
