/*
 * Reads /proc/cpuinfo and turns its "key: value" lines into CPU records. Each "processor" line
 * opens a new record, and the recognised keys after it fill that latest record, so the text must
 * be read strictly in order.
 */
#include "misc/hoststats/cpu_info.hpp"

#include <charconv>

#include "misc/text/read_text_file.hpp"
#include "misc/text/text.hpp"

namespace misc {
namespace {

// Parses the digits at the start of text and stops at the first other character, e.g. "512 KB"
// gives 512; 0 when there are none.
std::int32_t LeadingInt(std::string_view text) {
  std::int32_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

}  // namespace

errors::Result<std::vector<statusmodel::CPU>> CPUInfo() {
  auto [text, err] = ReadTextFile("/proc/cpuinfo");
  if (err) return {{}, err};
  return {ParseCpuinfo(text), {}};
}

std::vector<statusmodel::CPU> ParseCpuinfo(std::string_view text) {
  std::vector<statusmodel::CPU> cpus;
  for (std::string_view line : SplitAll(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, colon));
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (key == "processor") {
      cpus.emplace_back().CPU = LeadingInt(value);
      continue;
    }
    // Keys before the first processor line have no record to go into and are dropped.
    if (cpus.empty()) continue;
    statusmodel::CPU& cpu = cpus.back();
    if (key == "cpu family") {
      cpu.Family = value;
    } else if (key == "model") {
      cpu.Model = value;
    } else if (key == "model name") {
      cpu.ModelName = value;
    } else if (key == "cpu cores") {
      cpu.Cores = LeadingInt(value);
    } else if (key == "cpu MHz") {
      // A value that is not a number leaves Mhz unchanged.
      std::from_chars(value.data(), value.data() + value.size(), cpu.Mhz);
    } else if (key == "cache size") {
      cpu.CacheSize = LeadingInt(value);  // "512 KB"
    }
  }
  return cpus;
}

}  // namespace misc
