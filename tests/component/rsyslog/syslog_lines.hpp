#pragma once

#include <unistd.h>

#include <regex>
#include <string>
#include <string_view>

#include "syslogconn/hostname.hpp"

// Patterns of the lines that syslog writers send.
namespace syslogtest {

inline const std::string kRfc3339 = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))";
inline const std::string kStamp = R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d)";

inline std::string Quote(std::string_view text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(std::string(text), special, R"(\$&)");
}

// "<priority>time host tag[pid]: text", as a syslog server keeps it (without the line break).
inline std::regex NetworkLine(int priority, std::string_view tag, std::string_view text) {
  return std::regex("<" + std::to_string(priority) + ">" + kRfc3339 + " " + Quote(syslogconn::Hostname()) + " " +
                    Quote(tag) + "\\[" + std::to_string(::getpid()) + "\\]: " + Quote(text));
}

}  // namespace syslogtest
