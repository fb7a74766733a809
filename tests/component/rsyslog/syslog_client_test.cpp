/*
 * Tests rsyslog::DialSyslog and the writers it returns. Against the real rsyslogd they cover every
 * severity method over UDP and TCP, TCP reconnection across a daemon restart, and whole lines
 * under concurrent large writes. With an empty network and address, the writer instead delivers to
 * the first usable Unix socket from a list of candidate paths. Network lines carry an RFC 3339
 * time and the host name; local lines carry the short BSD time and no host, and LocalLine matches
 * that form.
 */
#include "rsyslog/syslog_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "rsyslog_daemon.hpp"
#include "support/loopback_peers.hpp"
#include "syslog_lines.hpp"

namespace {

using namespace std::chrono_literals;
using syslogtest::NetworkLine;

class SyslogServer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Start()); }
  RsyslogDaemon daemon_;
};

// mkdtemp replaces the Xs in place to make a new directory, and the destructor removes it together
// with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/morvane-syslog-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Local form: "<pri>Mon dd hh:mm:ss tag[pid]: text", with no host field, unlike NetworkLine.
std::regex LocalLine(int priority, std::string_view text) {
  return std::regex("<" + std::to_string(priority) + ">" + syslogtest::kStamp + " ZET-MORVANE\\[" +
                    std::to_string(::getpid()) + "\\]: " + syslogtest::Quote(text));
}

}  // namespace

TEST_F(SyslogServer, EverySeverityReachesTheServerOverUdpAndTcp) {
  struct Case {
    const char* name;
    errors::Error (syslogconn::Writer::*send)(std::string_view);
    int priority;
  } cases[] = {{"Write", &syslogconn::Writer::Write, 30},    {"Err", &syslogconn::Writer::Err, 27},
               {"Warning", &syslogconn::Writer::Warning, 28}, {"Info", &syslogconn::Writer::Info, 30},
               {"Debug", &syslogconn::Writer::Debug, 31},     {"Emerg", &syslogconn::Writer::Emerg, 24},
               {"Notice", &syslogconn::Writer::Notice, 29}};
  // Priorities are facility 3×8 plus severity: emerg 0→24, err 3→27, warning 4→28, notice 5→29,
  // info 6→30, debug 7→31. Write sends at info.
  for (std::string network : {"udp", "tcp"}) {
    auto [writer, err] = rsyslog::DialSyslog(network, network == "udp" ? daemon_.UdpAddress() : daemon_.TcpAddress(),
                                             30, "ZET-MORVANE");
    ASSERT_FALSE(err) << err.Message();
    for (const auto& c : cases) {
      std::string text = "MORVANE-EXTENDER [INFO] " + network + " " + c.name + " line";
      // The line is sent with its line break; the daemon stores the line without it, and the
      // pattern matches the text without it.
      ASSERT_FALSE(((*writer).*c.send)(text + "\n"));
      auto lines = daemon_.Lines(text);
      ASSERT_EQ(lines.size(), 1u) << text;
      EXPECT_TRUE(std::regex_match(lines[0], NetworkLine(c.priority, "ZET-MORVANE", text))) << lines[0];
    }
  }
}

TEST_F(SyslogServer, TcpWriterReconnectsWhenTheServerComesBack) {
  auto [writer, err] = rsyslog::DialSyslog("tcp", daemon_.TcpAddress(), 30, "ZET-MORVANE");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(writer->Info("before the restart"));
  ASSERT_EQ(daemon_.Lines("before the restart").size(), 1u);

  // Stop leaves the ports free, so Start later reuses the same addresses and the writer can reach
  // the daemon again.
  daemon_.Stop();
  // The kernel may still take the first line after the server went away; a later write fails,
  // and so does its one retry on a new connection.
  errors::Error failed;
  // Tries for up to 2 s (200 × 10 ms) until a write reports the failure.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = writer->Info("while the server is down");
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(failed);
  // The error comes from the reconnect attempt, not from the first send.
  EXPECT_THAT(failed.Message(), testing::HasSubstr("connect: Connection refused"));

  ASSERT_TRUE(daemon_.Start());
  // The daemon is back on the same port, so the writer's next write connects again and succeeds.
  EXPECT_FALSE(writer->Info("after the restart"));
  auto lines = daemon_.Lines("after the restart");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], NetworkLine(30, "ZET-MORVANE", "after the restart"))) << lines[0];
}

TEST_F(SyslogServer, ConcurrentWritersSendWholeLines) {
  auto [writer, err] = rsyslog::DialSyslog("tcp", daemon_.TcpAddress(), 30, "ZET-MORVANE");
  ASSERT_FALSE(err) << err.Message();
  // Lines far larger than a socket buffer go out in several pieces.
  const std::string tail = " " + std::string(200000, 'x') + " end";
  constexpr int kThreads = 4, kLines = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All four threads share one writer and one connection.
      for (int i = 0; i < kLines; ++i) writer->Info("concurrent " + std::to_string(t) + "-" + std::to_string(i) + tail);
    });
  }
  for (auto& thread : threads) thread.join();

  // Waits until all 100 lines are in the file, or until the timeout.
  auto lines = daemon_.Lines("concurrent ", kThreads * kLines);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::regex head = NetworkLine(30, "ZET-MORVANE", "concurrent ");
  std::set<std::string> seen;
  for (const auto& line : lines) {
    // A line cut or mixed with another would not end in the full tail or would not start with a
    // clean header.
    ASSERT_TRUE(line.ends_with(tail)) << line.substr(0, 200);
    std::string front = line.substr(0, line.size() - tail.size());
    auto id = front.substr(front.rfind(' ') + 1);
    ASSERT_TRUE(std::regex_match(front.substr(0, front.size() - id.size()), head)) << front;
    seen.insert(id);
  }
  // 100 distinct ids show that no line was lost or repeated.
  EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

TEST(SyslogLocal, DatagramSocketGetsTheLocalForm) {
  TempDir dir;
  testsupport::DatagramPeer peer(dir / "log");
  // An empty network and address mean local delivery; the missing first path is skipped.
  auto [writer, err] = rsyslog::DialSyslog("", "", 30, "ZET-MORVANE", {dir / "missing", dir / "log"});
  ASSERT_FALSE(err) << err.Message();

  ASSERT_FALSE(writer->Info("MORVANE-EXTENDER [INFO] hello"));
  auto line = peer.Receive();
  // The writer adds the line break that the text lacked.
  EXPECT_TRUE(std::regex_match(line, LocalLine(30, "MORVANE-EXTENDER [INFO] hello\n"))) << line;

  // A text with its own line break gets no second one.
  ASSERT_FALSE(writer->Err("MORVANE-EXTENDER [ERROR] broken\n"));
  line = peer.Receive();
  EXPECT_TRUE(std::regex_match(line, LocalLine(27, "MORVANE-EXTENDER [ERROR] broken\n"))) << line;
}

// Datagram sockets win across the whole list, whatever their place in it; stream sockets are used
// only when no datagram socket answers.
TEST(SyslogLocal, DatagramSocketsFirstThenStreamSockets) {
  TempDir dir;
  {
    // A stream socket at the first path loses to a datagram socket at the second.
    testsupport::StreamPeer stream(dir / "stream");
    stream.Listen();
    testsupport::DatagramPeer datagram(dir / "datagram");
    auto [writer, err] = rsyslog::DialSyslog("", "", 30, "ZET-MORVANE", {dir / "stream", dir / "datagram"});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(writer->Info("to the datagram socket"));
    EXPECT_TRUE(std::regex_match(datagram.Receive(), LocalLine(30, "to the datagram socket\n")));
    // With no connection pending, the stream socket was never dialed.
    EXPECT_FALSE(stream.Pending(0ms));
  }
  {
    testsupport::StreamPeer stream(dir / "stream2");
    stream.Listen();
    auto [writer, err] = rsyslog::DialSyslog("", "", 30, "ZET-MORVANE", {dir / "missing", dir / "stream2"});
    ASSERT_FALSE(err) << err.Message();
    auto conn = stream.Accept();
    ASSERT_FALSE(writer->Info("to the stream socket"));
    EXPECT_TRUE(std::regex_match(testsupport::ReadLine(conn.get()), LocalLine(30, "to the stream socket\n")));
  }
  // When no candidate path works, there is no writer and the error has a fixed text.
  auto [writer, err] = rsyslog::DialSyslog("", "", 30, "ZET-MORVANE", {dir / "missing"});
  EXPECT_FALSE(writer);
  EXPECT_EQ(err.Message(), "Unix syslog delivery error");
}
