/*
 * Checks rsyslog::Setup against a real rsyslogd, against a loopback stream peer that refuses
 * connections at first, and with no network at all. Each test looks at which of the Event, Audit
 * and SensitiveAudit writers get stored and at what Setup prints on stderr. Setup can return
 * before a connection is up, and set-up tasks keep retrying after it returns, so tests poll with
 * WritersUp instead of reading the writers right after Setup. The stored writers, the logging sink
 * and the stdout switch are process-wide, and a later Setup opens only the writers that are
 * missing, so the fixture clears them after every test.
 */
#include "rsyslog/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "logging/logging.hpp"
#include "logging/queued_sink.hpp"
#include "logging/sink.hpp"
#include "rsyslog/events.hpp"
#include "rsyslog_daemon.hpp"
#include "support/loopback_peers.hpp"
#include "syslog_lines.hpp"

namespace {

using namespace std::chrono_literals;
using rsyslog::Sink;
using syslogtest::NetworkLine;

// Setup timing cut down from the defaults (a 5 s wait, pauses from 2 s up to 32 s), so that
// against an unreachable server Setup gives up its wait after 200 ms and retries within tens of
// milliseconds.
constexpr rsyslog::SetupTiming kQuick{200ms, 10ms, 40ms};

// Waits up to 10 s for the set-up tasks to store the writers of `sinks`.
bool WritersUp(std::initializer_list<Sink> sinks) {
  // Setup tasks run in the background, so a writer can appear at any point before this deadline.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    bool up = true;
    // Every sink must have a writer; the && stops checking the rest once one is missing.
    for (Sink s : sinks) up = up && rsyslog::GetWriter(s) != nullptr;
    // On timeout this returns the result of the last check, so a writer that shows up right at the
    // deadline still counts.
    if (up || std::chrono::steady_clock::now() > deadline) return up;
    std::this_thread::sleep_for(5ms);
  }
}

// Every test leaves no writer and no sink behind and no set-up task running.
class SetupTest : public testing::Test {
 protected:
  void TearDown() override {
    // Without this, the next test's Setup would find these writers already stored and would open
    // nothing.
    for (Sink s : {Sink::Event, Sink::Audit, Sink::SensitiveAudit}) rsyslog::StoreWriter(s, nullptr);
    logging::SetSink(nullptr);
    logging::SetShouldWeLogToStdout(true);
  }
};

class SetupWithServer : public SetupTest {
 protected:
  // An ASSERT in SetUp skips the test body when the daemon never starts listening.
  void SetUp() override { ASSERT_TRUE(daemon_.Start()); }
  RsyslogDaemon daemon_;
};

}  // namespace

// Traced from the default first pause of 2 s: 2→4→8→16→32, and then the pause stays at 32 s.
TEST(SetupPauses, DoubleFromTwoSecondsUpToThirtyTwo) {
  rsyslog::SetupTiming timing;
  EXPECT_EQ(timing.wait, 5s);
  std::vector<std::chrono::milliseconds> pauses;
  auto pause = timing.firstPause;
  for (int i = 0; i < 6; ++i) pauses.push_back(pause = rsyslog::NextPause(pause, timing));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{4s, 8s, 16s, 32s, 32s, 32s}));
}

// Each Setup call sets the echo switch again, so turning it back off has to work as well as
// turning it on.
TEST_F(SetupTest, EchoSwitchFollowsEventsToStdout) {
  for (bool on : {false, true, false}) {
    rsyslog::SyslogSettings settings;
    settings.EventsToStdout = on;
    rsyslog::Setup(settings, kQuick);
    EXPECT_EQ(logging::GetShouldWeLogToStdout(), on);
  }
}

// With kQuick, Setup waits 200 ms, fails to connect, reports it and returns with no writer. Once
// the peer listens, the task started by that Setup connects and stores the writer.
TEST_F(SetupTest, UnreachableServerKeepsBeingRetriedAfterSetupReturns) {
  testsupport::StreamPeer server;  // refuses connections until it listens
  rsyslog::SyslogSettings settings;
  settings.EventsToSyslog = true;
  settings.Protocol = "tcp";
  settings.Address = server.Address();

  // Capture stays on through WritersUp, so the retry message printed by the background task is
  // captured as well.
  testing::internal::CaptureStderr();
  rsyslog::Setup(settings, kQuick);
  bool missingAfterSetup = rsyslog::GetWriter(Sink::Event) == nullptr;
  server.Listen();
  bool up = WritersUp({Sink::Event});
  std::string stderrText = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(missingAfterSetup);
  ASSERT_TRUE(up);
  EXPECT_THAT(stderrText, testing::HasSubstr("Syslog connection setup takes too long\n"));
  EXPECT_THAT(stderrText, testing::HasSubstr("Failed to contact syslog: dial tcp " + settings.Address +
                                             ": connect: Connection refused\n"));
  EXPECT_THAT(stderrText, testing::HasSubstr("Retrying syslog connection\n"));

  // The event sink now sends on the connection the task made.
  auto conn = server.Accept();
  // Priority 30 is facility daemon (3×8) plus severity info (6). The text's own line break is sent
  // through unchanged.
  rsyslog::EventSink().Write(logging::Level::Info, "MORVANE-EXTENDER", "[INFO] connected at last\n");
  std::string line = testsupport::ReadLine(conn.get());
  EXPECT_TRUE(std::regex_match(line, NetworkLine(30, "ZET-MORVANE", "MORVANE-EXTENDER [INFO] connected at last\n")))
      << line;
}

TEST_F(SetupWithServer, DiagnosticAndAuditLinesReachTheServer) {
  rsyslog::SyslogSettings settings;
  settings.EventsToSyslog = true;
  settings.Protocol = "udp";
  settings.Address = daemon_.UdpAddress();
  settings.AuditEventsToSyslog = true;
  settings.AuditEventProtocol = "tcp";
  settings.AuditEventAddress = daemon_.TcpAddress();
  // A full 5 s wait gives both connections time to come up inside Setup, so nothing is printed.
  const rsyslog::SetupTiming timing{5s, 10ms, 40ms};

  testing::internal::CaptureStderr();
  rsyslog::Setup(settings, timing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(WritersUp({Sink::Event, Sink::Audit, Sink::SensitiveAudit}));

  // Routes everything the logging layer emits to the stored Event writer.
  logging::SetSink(std::make_shared<rsyslog::EventSink>());
  logging::SetLoggingLevel("INFO");
  logging::SetServiceName("MORVANE-EXTENDER");
  // Infof goes out at priority 30 and Errorf at 27 (3×8 + err 3).
  logging::Infof("syslog check %s", "info-line");
  logging::Errorf("syslog check error-line");
  auto lines = daemon_.Lines("syslog check info-line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], NetworkLine(30, "ZET-MORVANE", "MORVANE-EXTENDER [INFO] syslog check info-line")))
      << lines[0];
  lines = daemon_.Lines("syslog check error-line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], NetworkLine(27, "ZET-MORVANE", "MORVANE-EXTENDER [ERROR] syslog check error-line")))
      << lines[0];

  // The writer returns an errors::Error, which is false when the send worked.
  ASSERT_FALSE(rsyslog::GetWriter(Sink::Audit)->Info("audit-line"));
  ASSERT_FALSE(rsyslog::GetWriter(Sink::SensitiveAudit)->Info("sensitive-line"));
  lines = daemon_.Lines("audit-line");
  ASSERT_EQ(lines.size(), 1u);
  // Audit lines go over TCP and carry their own tag, with no service name or level prefix.
  EXPECT_TRUE(std::regex_match(lines[0], NetworkLine(30, "ZET-MORVANE-AUDIT", "audit-line"))) << lines[0];
  lines = daemon_.Lines("sensitive-line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], NetworkLine(30, "ZET-MORVANE-SENSITIVE-AUDIT", "sensitive-line"))) << lines[0];

  // A second Setup only opens what is missing: nothing here, so it neither waits nor replaces.
  auto event = rsyslog::GetWriter(Sink::Event);
  // Port 1 on loopback would refuse a connection, so an empty stderr and the same Event pointer
  // show that Setup dialed nothing.
  settings.Address = settings.AuditEventAddress = "127.0.0.1:1";
  testing::internal::CaptureStderr();
  rsyslog::Setup(settings, kQuick);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rsyslog::GetWriter(Sink::Event), event);
}

// Only audit output is turned on, so the Event writer has to stay unset.
TEST_F(SetupWithServer, CefAuditWritersSendTheirOwnForm) {
  rsyslog::SyslogSettings settings;
  settings.AuditEventsToSyslog = true;
  settings.AuditEventProtocol = "udp";
  settings.AuditEventAddress = daemon_.UdpAddress();
  settings.Format = "cef";
  rsyslog::Setup(settings, {5s, 10ms, 40ms});
  ASSERT_TRUE(WritersUp({Sink::Audit, Sink::SensitiveAudit}));
  EXPECT_FALSE(rsyslog::GetWriter(Sink::Event));

  ASSERT_FALSE(rsyslog::GetWriter(Sink::Audit)->Info("CEF:0|Morvane|audit-info"));
  ASSERT_FALSE(rsyslog::GetWriter(Sink::Audit)->Err("CEF:0|Morvane|audit-err"));
  ASSERT_FALSE(rsyslog::GetWriter(Sink::SensitiveAudit)->Write("CEF:0|Morvane|sensitive-write"));
  struct Case {
    const char* text;
    int priority;
  } cases[] = {{"CEF:0|Morvane|audit-info", 182}, {"CEF:0|Morvane|audit-err", 179}, {"CEF:0|Morvane|sensitive-write", 182}};
  for (const auto& c : cases) {
    auto lines = daemon_.Lines(c.text);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    // A CEF line has a timestamp and the host but no tag[pid] part.
    std::regex form("<" + std::to_string(c.priority) + ">" + syslogtest::kRfc3339 + " " +
                    syslogtest::Quote(syslogconn::Hostname()) + " " + syslogtest::Quote(c.text));
    EXPECT_TRUE(std::regex_match(lines[0], form)) << lines[0];
  }
}

// The threadsafe style runs the child in a fresh process, which suits code that starts background
// threads. The 100 ms sleep leaves room for a failure, the 50 ms wait running out, and at least
// one retry. _Exit ends the child without running destructors while those threads are still live.
TEST(SetupDeathTest, CefWithoutANetworkRetriesForEver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rsyslog::SyslogSettings settings;
  settings.AuditEventsToSyslog = true;
  settings.Format = "cef";
  EXPECT_EXIT(
      {
        rsyslog::Setup(settings, {50ms, 5ms, 10ms});
        std::this_thread::sleep_for(100ms);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "Failed to contact syslog: ceflogger: invalid network\n.*Syslog connection setup takes too long\n.*"
      "Failed to contact syslog: ceflogger: invalid network\n");
}

// The queue holds 64 lines, and 20000 lines of about 2 KB each come to roughly 40 MB, far more
// than a stalled TCP connection can buffer.
TEST_F(SetupWithServer, StalledCollectorNeverHoldsTheThreadThatLogs) {
  rsyslog::SyslogSettings settings;
  settings.EventsToSyslog = true;
  settings.Protocol = "tcp";
  settings.Address = daemon_.TcpAddress();
  rsyslog::Setup(settings, {5s, 10ms, 40ms});
  ASSERT_TRUE(WritersUp({Sink::Event}));
  logging::SetShouldWeLogToStdout(false);
  logging::SetLoggingLevel("INFO");
  logging::SetServiceName("MORVANE-EXTENDER");
  auto sink = std::make_shared<logging::QueuedSink>(std::make_shared<rsyslog::EventSink>(), 64);
  logging::SetSink(sink);

  // Far more than the socket buffers hold: without the queue, the logging thread blocks in send.
  daemon_.Freeze(true);
  auto flood = std::async(std::launch::async, [] {
    std::string filler(2048, 'x');
    for (int i = 0; i < 20000; ++i) logging::Infof("stalled %d %s", i, filler);
  });
  // If a log call blocked in send, the flood would never finish and this would time out after 60
  // s.
  bool returned = flood.wait_for(60s) == std::future_status::ready;
  daemon_.Freeze(false);
  ASSERT_TRUE(returned) << "logging blocked on a stalled syslog collector";

  // Once the queue has room again, the next line goes out, and the count of the dropped ones with it.
  ASSERT_TRUE(sink->Drain(30s));
  logging::Infof("after the stall");
  ASSERT_TRUE(sink->Drain(30s));
  // One connection keeps the order: once the last line is in, every earlier one is.
  ASSERT_EQ(daemon_.Lines("after the stall").size(), 1u);
  std::regex report("MORVANE-EXTENDER \\[WARNING\\] ([1-9][0-9]*) log lines were dropped: the syslog "
                    "connection did not keep up");
  long dropped = 0;
  // Each drop report carries its own count, and there may be more than one, so the counts are
  // added up.
  for (const auto& line : daemon_.Lines("log lines were dropped")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, report)) << line;
    dropped += std::stol(m[1]);
  }
  long delivered = static_cast<long>(daemon_.Lines("[INFO] stalled ").size());
  EXPECT_GT(dropped, 0);
  // With 20000 lines logged, every line has to be either in the file or in one of the reported
  // counts.
  EXPECT_EQ(delivered + dropped, 20000) << "every line is either delivered or counted";
}
