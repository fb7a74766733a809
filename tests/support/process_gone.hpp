#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

namespace testsupport {

// Whether the process has ended: gone, or a zombie that nobody has reaped yet.
inline bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

}  // namespace testsupport
