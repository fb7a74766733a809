#pragma once

#include <string_view>

namespace syslogconn {

// What ends a syslog line: a line break, unless the text has its own.
inline std::string_view LineBreak(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? "" : "\n";
}

}  // namespace syslogconn
