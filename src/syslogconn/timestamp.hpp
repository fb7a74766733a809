#pragma once

#include <chrono>
#include <string>

// Time stamps of syslog lines, in local time.
namespace syslogconn {

// "2006-01-02T15:04:05Z07:00": seconds, then "Z" for UTC or the offset as +hh:mm / -hh:mm.
std::string Rfc3339(std::chrono::system_clock::time_point t);
// "Jan _2 15:04:05": English month, the day padded with a blank to two places.
std::string Stamp(std::chrono::system_clock::time_point t);

}  // namespace syslogconn
