#include "ceflogger/writer.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/loopback_peers.hpp"
#include "syslogconn/hostname.hpp"

namespace {

using namespace std::chrono_literals;

std::regex CefLine(int priority, const std::string& text) {
  return std::regex("<" + std::to_string(priority) + R"(>\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) )" +
                    std::regex_replace(syslogconn::Hostname(), std::regex(R"([.\-])"), R"(\$&)") + " " + text);
}

}  // namespace

TEST(CefDial, RefusesBadPriorityAndNetwork) {
  testsupport::StreamPeer refusing;
  struct Case {
    std::string network;
    std::string address;
    int priority;
    std::string error;
  } cases[] = {
      {"udp", "127.0.0.1:514", 192, "ceflogger: invalid priority"},
      {"udp", "127.0.0.1:514", -1, "ceflogger: invalid priority"},
      {"", "127.0.0.1:514", 191, "ceflogger: invalid network"},
      {"", "", 182, "ceflogger: invalid network"},
      {"sctp", "127.0.0.1:514", 182, "dial sctp: unknown network sctp"},
      {"tcp", refusing.Address(), 182, "dial tcp " + refusing.Address() + ": connect: Connection refused"},
  };
  for (const auto& c : cases) {
    auto [writer, err] = ceflogger::Dial(c.network, c.address, c.priority);
    EXPECT_FALSE(writer) << c.error;
    EXPECT_EQ(err.Message(), c.error);
  }
}

TEST(CefWriter, LinesCarryTheSeverityOfTheCall) {
  testsupport::DatagramPeer server;
  auto [writer, err] = ceflogger::Dial("udp", server.Address(), 182);
  ASSERT_FALSE(err) << err.Message();
  struct Case {
    errors::Error (syslogconn::Writer::*send)(std::string_view);
    int priority;
  } cases[] = {{&syslogconn::Writer::Write, 182}, {&syslogconn::Writer::Err, 179},  {&syslogconn::Writer::Warning, 180},
               {&syslogconn::Writer::Info, 182},  {&syslogconn::Writer::Debug, 183}, {&syslogconn::Writer::Emerg, 176}};
  for (const auto& c : cases) {
    ASSERT_FALSE(((*writer).*c.send)("CEF:0|Morvane|event"));
    std::string line = server.Receive();
    EXPECT_TRUE(std::regex_match(line, CefLine(c.priority, "CEF:0\\|Morvane\\|event\n"))) << line;
  }
  ASSERT_FALSE(writer->Info("CEF:0|Morvane|own break\n"));
  std::string line = server.Receive();
  EXPECT_TRUE(std::regex_match(line, CefLine(182, "CEF:0\\|Morvane\\|own break\n"))) << line;
}

TEST(CefWriter, FailedWriteIsRetriedOnceOnANewConnection) {
  testsupport::StreamPeer server;
  server.Listen();
  const std::string address = server.Address();
  auto [writer, err] = ceflogger::Dial("tcp", address, 182);
  ASSERT_FALSE(err) << err.Message();
  auto first = server.Accept();
  ASSERT_FALSE(writer->Info("on the first connection"));
  EXPECT_TRUE(std::regex_match(testsupport::ReadLine(first.get()), CefLine(182, "on the first connection\n")));

  // The server drops the connection: the first write that notices goes out again on a new one.
  first.reset();
  int sent = 0;
  while (!server.Pending(10ms) && sent < 200) ASSERT_FALSE(writer->Info("line " + std::to_string(sent++)));
  auto second = server.Accept();
  std::string line = testsupport::ReadLine(second.get());
  EXPECT_TRUE(std::regex_match(line, CefLine(182, "line " + std::to_string(sent - 1) + "\n"))) << line;

  // Close drops the connection; the next write opens another.
  ASSERT_FALSE(writer->Close());
  EXPECT_EQ(testsupport::ReadLine(second.get()), "");
  ASSERT_FALSE(writer->Info("after close"));
  auto third = server.Accept();
  EXPECT_TRUE(std::regex_match(testsupport::ReadLine(third.get()), CefLine(182, "after close\n")));

  // With the server gone, the retry fails too and its error is returned.
  server.Close();
  third.reset();
  errors::Error failed;
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = writer->Info("while the server is gone");
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(failed.Message(), "dial tcp " + address + ": connect: Connection refused");
}
