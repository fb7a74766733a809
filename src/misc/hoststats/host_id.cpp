/*
 * Derives a host identifier by trying machine-id files and then the DMI product UUID under a root
 * directory, normalising whichever parses into lower-case 8-4-4-4-12 form. A file that cannot be
 * read or does not have the expected shape falls through to the next source.
 */
#include "misc/hoststats/host_id.hpp"

#include <algorithm>
#include <cctype>

#include "misc/text/read_text_file.hpp"
#include "misc/text/text.hpp"

namespace misc {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool AllHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// A machine id is 32 hex digits.
std::string FromMachineID(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() != 32 || !AllHex(text)) return {};
  std::string id = Lower(text);
  // Cuts the 32 digits at offsets 8, 12, 16 and 20, giving groups of 8, 4, 4, 4 and 12.
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" + id.substr(20);
}

std::string FromUUID(std::string_view text) {
  text = TrimSpace(text);
  if (text.size() != 36) return {};
  // Requires dashes exactly at offsets 8, 13, 18 and 23 and hex digits everywhere else; only the
  // letter case is changed.
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return {};
  }
  return Lower(text);
}

}  // namespace

std::string ReadHostID(const std::filesystem::path& root) {
  // Paths are joined to root, so passing "/" reads the live system.
  for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto [text, err] = ReadTextFile(root / file);
    if (std::string id = err ? "" : FromMachineID(text); !id.empty()) return id;
  }
  auto [text, err] = ReadTextFile(root / "sys/class/dmi/id/product_uuid");
  return err ? "" : FromUUID(text);
}

}  // namespace misc
