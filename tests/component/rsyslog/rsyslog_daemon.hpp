#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A real rsyslogd on loopback for one test: it takes messages on a UDP and a TCP port and
// writes each one as received, one per line, to a file.
class RsyslogDaemon {
 public:
  RsyslogDaemon();
  ~RsyslogDaemon();
  RsyslogDaemon(const RsyslogDaemon&) = delete;
  RsyslogDaemon& operator=(const RsyslogDaemon&) = delete;

  // Starts (or starts again, on the same ports) and waits until both ports take messages.
  testing::AssertionResult Start();
  void Stop();
  // A frozen daemon reads nothing: its TCP connections fill up and then stall the sender.
  void Freeze(bool frozen);

  std::string UdpAddress() const { return "127.0.0.1:" + std::to_string(udpPort_); }
  std::string TcpAddress() const { return "127.0.0.1:" + std::to_string(tcpPort_); }

  // The received lines that contain `marker`, once there are `count` of them or after 30 s.
  std::vector<std::string> Lines(std::string_view marker, size_t count = 1) const;

 private:
  std::vector<std::string> Received(std::string_view marker) const;
  testing::AssertionResult WaitUntilListening();

  std::string dir_;
  int udpPort_ = 0;
  int tcpPort_ = 0;
  pid_t pid_ = -1;
  int probes_ = 0;
};
