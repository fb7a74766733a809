#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace configcheck {

enum class Variant { Zirovize, Carrier };

// One line of the report. Findings never quote a text value of the file, which may be a secret.
struct Finding {
  std::uint32_t line = 0;  // 0: about the file as a whole
  std::string text;
  bool stopsStart = false;  // the agent would not start and connect because of it
};

struct Report {
  std::vector<Finding> findings;

  bool ready() const {
    for (const auto& f : findings) {
      if (f.stopsStart) return false;
    }
    return true;
  }
};

}  // namespace configcheck
