#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Hand-made cpio archives in the "newc" format, for payloads that no packaging tool would write.
namespace testsupport {

struct CpioEntry {
  CpioEntry(std::string name, unsigned mode, std::string data = "", unsigned nlink = 1, unsigned ino = 0)
      : name(std::move(name)), mode(mode), data(std::move(data)), nlink(nlink), ino(ino) {}
  CpioEntry& DeclaredSize(std::uint32_t size) {
    declaredSize = size;
    return *this;
  }
  CpioEntry& Device(unsigned major, unsigned minor) {
    rdevMajor = major;
    rdevMinor = minor;
    return *this;
  }

  std::string name;
  unsigned mode = 0100644;  // file type and permission bits
  std::string data;         // file contents or symbolic link target
  unsigned nlink = 1;
  unsigned ino = 0;                          // 0: a number of its own
  std::optional<std::uint32_t> declaredSize;  // a size other than data's, to lie about it
  unsigned rdevMajor = 0;
  unsigned rdevMinor = 0;
};

inline void AppendCpioPadding(std::string& out) { out.append((4 - out.size() % 4) % 4, '\0'); }

inline void AppendCpioEntry(std::string& out, const CpioEntry& e, unsigned ino) {
  char header[111];
  std::snprintf(header, sizeof header, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", ino, e.mode, 0u,
                0u, e.nlink, 0u, e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size())), 0u, 0u,
                e.rdevMajor, e.rdevMinor, static_cast<unsigned>(e.name.size() + 1), 0u);
  out.append(header, 110);
  out.append(e.name);
  out.push_back('\0');
  AppendCpioPadding(out);
  out.append(e.data);
  AppendCpioPadding(out);
}

// The entries and the trailer.
inline std::string CpioArchive(const std::vector<CpioEntry>& entries) {
  std::string out;
  unsigned next = 1;
  for (const auto& e : entries) AppendCpioEntry(out, e, e.ino ? e.ino : 1000 + next++);
  AppendCpioEntry(out, CpioEntry("TRAILER!!!", 0), 0);
  return out;
}

}  // namespace testsupport
