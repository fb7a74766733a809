/*
 * Reads /proc/meminfo into a map from field name to kilobytes, then derives total, free and used
 * bytes from it. MemTotal and MemFree are required; the other fields only refine Used.
 */
#include "misc/hoststats/memory.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>

#include "misc/text/read_text_file.hpp"
#include "misc/text/text.hpp"

namespace misc {

errors::Result<statusmodel::VirtualMemory> Memory() {
  auto [text, err] = ReadTextFile("/proc/meminfo");
  if (err) return {{}, err};
  return ParseMeminfo(text);
}

errors::Result<statusmodel::VirtualMemory> ParseMeminfo(std::string_view text) {
  // Lines look like "MemTotal:       16316412 kB".
  std::map<std::string, std::uint64_t, std::less<>> kb;
  for (std::string_view line : SplitAll(text, '\n')) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only values that start with digits are kept, and emplace keeps the first of duplicate names.
    if (ec == std::errc{} && end != value.data()) kb.emplace(std::string(line.substr(0, colon)), n);
  }
  auto bytes = [&](std::string_view key) -> std::optional<std::uint64_t> {
    // std::less<> on the map lets find take the string_view without building a string.
    auto it = kb.find(key);
    if (it == kb.end()) return std::nullopt;
    return it->second * 1024;
  };

  auto total = bytes("MemTotal");
  auto free = bytes("MemFree");
  if (!total || !free) return {{}, errors::New("MemTotal or MemFree missing from /proc/meminfo")};
  statusmodel::VirtualMemory memory;
  memory.Total = *total;
  memory.Free = *free;
  // Without MemAvailable the fallback is MemFree + Buffers + Cached, a missing field counting as
  // 0.
  std::uint64_t unused = bytes("MemAvailable").value_or(*free + bytes("Buffers").value_or(0) + bytes("Cached").value_or(0));
  // Clamped at 0 when the estimate exceeds the total; e.g. MemTotal 1000 kB and MemAvailable 400
  // kB give Used = 600 × 1024 = 614400 bytes.
  memory.Used = unused < *total ? *total - unused : 0;
  return {memory, {}};
}

}  // namespace misc
