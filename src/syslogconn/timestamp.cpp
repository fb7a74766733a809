/*
 * Formats a time point in local time via localtime_r, either as an RFC 3339 stamp with its UTC
 * offset or as the classic syslog stamp.
 */
#include "syslogconn/timestamp.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace syslogconn {
namespace {

std::tm Local(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return local;
}

}  // namespace

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  std::tm tm = Local(t);
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(text, static_cast<size_t>(n));
  // tm_gmtoff is the offset east of UTC in seconds; zero prints "Z", otherwise -18000 gives 300
  // minutes and "-05:00".
  if (tm.tm_gmtoff == 0) return out + "Z";
  long minutes = std::labs(tm.tm_gmtoff) / 60;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + text;
}

std::string Stamp(std::chrono::system_clock::time_point t) {
  // Not strftime's %b: the month must be English whatever the locale.
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = Local(t);
  char text[32];
  // %2d pads days below ten with a blank, as in "Jan  2 15:04:05".
  int n = std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                        tm.tm_min, tm.tm_sec);
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace syslogconn
