#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "syslogconn/writer.hpp"

namespace rsyslog {

// "/dev/log", "/var/run/syslog" and "/var/run/log".
const std::vector<std::string>& LocalSyslogSockets();

// Connects a syslog writer of `priority` (facility and default severity) whose lines carry `tag`
// and the process id. An empty network means the local syslog socket: each of `localSockets`
// is tried as a datagram socket, then each as a stream socket. A failed write is retried once
// on a new connection; writes are serialised, one whole line each.
errors::Result<std::shared_ptr<syslogconn::Writer>> DialSyslog(
    std::string network, std::string address, int priority, std::string tag,
    std::vector<std::string> localSockets = LocalSyslogSockets());

}  // namespace rsyslog
