#pragma once

#include <string>

namespace syslogconn {

// The machine's name, or empty when it cannot be read.
std::string Hostname();

}  // namespace syslogconn
