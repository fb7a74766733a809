/*
 * Starts background set-up tasks for each syslog writer the settings ask for that is not yet
 * stored, each with a dialer that keeps its own copies of protocol, address and tag. Setup shares
 * one Completion with the tasks and waits a bounded time for their signals; tasks still dialing
 * keep retrying after it returns.
 */
#include "rsyslog/setup.hpp"

#include "ceflogger/writer.hpp"
#include "logging/logging.hpp"
#include "logging/stderr_log.hpp"
#include "rsyslog/setup_task.hpp"
#include "rsyslog/syslog_client.hpp"

namespace rsyslog {
namespace {

// A syslog priority is the facility shifted left three bits, ORed with the severity.
constexpr int kDaemonInfo = (3 << 3) | static_cast<int>(syslogconn::Severity::Info);   // 30
constexpr int kLocal6Info = (22 << 3) | static_cast<int>(syslogconn::Severity::Info);  // 182

Dialer SyslogDialer(std::string network, std::string address, std::string tag) {
  return [=]() { return DialSyslog(network, address, kDaemonInfo, tag); };
}

Dialer AuditDialer(const SyslogSettings& settings, std::string tag) {
  if (settings.Format != "cef") {
    return SyslogDialer(settings.AuditEventProtocol, settings.AuditEventAddress, std::move(tag));
  }
  // CEF audit connections go through ceflogger at another facility and carry no tag; its result is
  // repackaged as the Dialer's Result type.
  return [network = settings.AuditEventProtocol, address = settings.AuditEventAddress]() {
    auto [writer, err] = ceflogger::Dial(network, address, kLocal6Info);
    return errors::Result<std::shared_ptr<syslogconn::Writer>>{std::move(writer), err};
  };
}

}  // namespace

void Setup(const SyslogSettings& settings, const SetupTiming& timing) {
  logging::SetShouldWeLogToStdout(settings.EventsToStdout);
  bool haveAudit = GetWriter(Sink::Audit) != nullptr;
  bool haveEvent = GetWriter(Sink::Event) != nullptr;

  // Shared, because detached tasks may signal after Setup has returned.
  auto done = std::make_shared<Completion>();
  int count = 0;
  if (settings.AuditEventsToSyslog && !haveAudit) {
    StartSetupTask(Sink::Audit, AuditDialer(settings, "ZET-MORVANE-AUDIT"), done, timing);
    StartSetupTask(Sink::SensitiveAudit, AuditDialer(settings, "ZET-MORVANE-SENSITIVE-AUDIT"), done, timing);
    // Two tasks but one count: the wait asks for as many signals as counted groups, from any
    // started task.
    ++count;  // one for the pair
  }
  if (settings.EventsToSyslog && !haveEvent) {
    StartSetupTask(Sink::Event, SyslogDialer(settings.Protocol, settings.Address, "ZET-MORVANE"), done, timing);
    ++count;
  }
  // With count 0 the predicate already holds, so WaitFor returns true at once.
  if (!done->WaitFor(count, timing.wait)) logging::StderrPrintf("Syslog connection setup takes too long");
}

}  // namespace rsyslog
