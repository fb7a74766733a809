/*
 * Reads the name with gethostname, leaving a zeroed final byte so the buffer stays terminated;
 * failure returns empty.
 */
#include "syslogconn/hostname.hpp"

#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace syslogconn {

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return std::string(name, ::strnlen(name, sizeof name));
}

}  // namespace syslogconn
