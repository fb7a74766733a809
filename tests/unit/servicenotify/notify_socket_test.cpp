/*
 * Tests the service-manager notification layer. ParseNotifyAddress turns NOTIFY_SOCKET text into a
 * Unix socket address and length. ParseWatchdog decides the watchdog interval from WATCHDOG_USEC
 * and WATCHDOG_PID against a given process ID. TakeServiceManager reads and unsets the three
 * variables, and Notifier sends datagrams without waiting for the receiver. The environment tests
 * clear the variables before and after each test, so no test sees values left by another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "servicenotify/notify_socket.hpp"
#include "support/notify_receiver.hpp"

namespace {

using namespace std::chrono_literals;
using servicenotify::ParseNotifyAddress;
using servicenotify::ParseWatchdog;
using testing::HasSubstr;

TEST(NotifyAddress, PathsAndAbstractNamesBecomeSocketAddresses) {
  const struct {
    std::string text;
    // A path keeps its terminating NUL and an abstract name starts with a NUL and has none after
    // it, so "/run/systemd/notify" covers 19 characters plus NUL, 20 bytes.
    std::string path;  // sun_path up to the address's length
  } cases[] = {
      {"/run/systemd/notify", std::string("/run/systemd/notify") + '\0'},
      {"@manager", std::string("\0manager", 8)},
      {"@" + std::string(107, 'a'), '\0' + std::string(107, 'a')},
      {"/" + std::string(106, 'p'), "/" + std::string(106, 'p') + '\0'},
  };
  for (const auto& c : cases) {
    auto [to, err] = ParseNotifyAddress(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(to.address.sun_family, AF_UNIX);
    // The length is the offset of sun_path plus only the significant bytes, so "@manager" gives
    // offset plus 8 (a leading NUL and seven letters). The last two accepted cases fill exactly
    // 108 bytes, the size of sun_path on Linux.
    ASSERT_EQ(to.length, offsetof(sockaddr_un, sun_path) + c.path.size()) << c.text;
    EXPECT_EQ(std::string(to.address.sun_path, c.path.size()), c.path) << c.text;
  }
}

// Each refused address is one byte past the limits accepted above, or is not absolute or abstract,
// or has an embedded NUL that would cut the path short. Every message must start with the
// variable's name.
TEST(NotifyAddress, WhatNamesNoReachableSocketIsRefused) {
  const struct {
    std::string text, error;
  } cases[] = {
      {"", "neither an absolute path nor an abstract name"},
      {"run/notify", "neither an absolute path nor an abstract name"},
      {"vsock:2:1234", "neither an absolute path nor an abstract name"},
      {"@", "names no socket"},
      {"/" + std::string(107, 'p'), "not a valid socket address"},
      {"@" + std::string(108, 'a'), "not a valid socket address"},
      {std::string("/run/\0x", 7), "not a valid socket address"},
  };
  for (const auto& c : cases) {
    auto [to, err] = ParseNotifyAddress(c.text);
    EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.text;
    EXPECT_THAT(err.Message(), testing::StartsWith("NOTIFY_SOCKET ")) << c.text;
  }
}

// An interval comes back only when WATCHDOG_USEC is a positive integer and WATCHDOG_PID is unset
// or equals self. A PID of another process yields neither interval nor error, and malformed values
// yield an error and no interval.
TEST(Watchdog, TheIntervalIsOursUnlessItNamesAnotherProcess) {
  const pid_t self = 4242;
  const struct {
    const char *usec, *pid;
    std::optional<std::chrono::microseconds> interval;
    std::string error;
  } cases[] = {
      {nullptr, nullptr, std::nullopt, ""},
      {nullptr, "4242", std::nullopt, ""},
      {"30000000", nullptr, 30s, ""},
      {"30000000", "4242", 30s, ""},
      {"30000000", "4243", std::nullopt, ""},
      {"0", nullptr, std::nullopt, "WATCHDOG_USEC \"0\" is not a positive number of microseconds"},
      {"-5", nullptr, std::nullopt, "WATCHDOG_USEC \"-5\" is not"},
      {"30s", nullptr, std::nullopt, "WATCHDOG_USEC \"30s\" is not"},
      {"", nullptr, std::nullopt, "WATCHDOG_USEC \"\" is not"},
      {"30000000", "me", std::nullopt, "WATCHDOG_PID \"me\" is not a process ID"},
      {"30000000", "0", std::nullopt, "WATCHDOG_PID \"0\" is not a process ID"},
  };
  for (const auto& c : cases) {
    auto [interval, err] = ParseWatchdog(c.usec, c.pid, self);
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " " + (c.pid ? c.pid : "(unset)"));
    EXPECT_EQ(interval, c.interval);
    // An empty expected error requires err to be false; StartsWith with an empty prefix then
    // matches any message.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    EXPECT_THAT(err.Message(), testing::StartsWith(c.error));
  }
}

// Clearing in both SetUp and TearDown keeps variables from the shell or from a failed test out of
// the next test.
class TakenFromTheEnvironment : public testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) ::unsetenv(name);
  }
};

// Child processes must not speak to the manager in the agent's name, so the variables go.
TEST_F(TakenFromTheEnvironment, TheManagerGetsTheDatagramAndTheVariablesAreGone) {
  testsupport::NotifyReceiver manager;
  ::setenv("NOTIFY_SOCKET", manager.Address().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "2000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // On success the 2000000 µs interval is returned and all three variables must be unset
  // afterwards.
  auto [taken, err] = servicenotify::TakeServiceManager();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(taken.watchdog, std::chrono::microseconds(2000000));
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) EXPECT_EQ(std::getenv(name), nullptr) << name;

  ASSERT_TRUE(taken.notifier.Enabled());
  // Send returns an error, so false means the datagram went out; the receiver then waits up to 5s
  // for the exact payload.
  EXPECT_FALSE(taken.notifier.Send("READY=1\nSTATUS=Up\n"));
  EXPECT_EQ(manager.Receive(5s), "READY=1\nSTATUS=Up\n");
}

// With no variables set, taking is not an error, and Send on the disabled notifier still reports
// no error.
TEST_F(TakenFromTheEnvironment, WithoutAManagerNothingIsSent) {
  auto [taken, err] = servicenotify::TakeServiceManager();
  EXPECT_FALSE(err);
  EXPECT_FALSE(taken.notifier.Enabled());
  EXPECT_FALSE(taken.watchdog);
  EXPECT_FALSE(taken.notifier.Send("READY=1\n"));
}

// A bad variable does not discard the others. A bad WATCHDOG_USEC still yields a working notifier.
// A relative NOTIFY_SOCKET path is refused while the 1s watchdog is kept.
TEST_F(TakenFromTheEnvironment, ABadVariableIsAnErrorAndTheRestIsKept) {
  testsupport::NotifyReceiver manager;
  ::setenv("NOTIFY_SOCKET", manager.Address().c_str(), 1);
  ::setenv("WATCHDOG_USEC", "soon", 1);
  auto [taken, err] = servicenotify::TakeServiceManager();
  EXPECT_EQ(err.Message(), "WATCHDOG_USEC \"soon\" is not a positive number of microseconds");
  EXPECT_FALSE(taken.watchdog);
  EXPECT_TRUE(taken.notifier.Enabled());

  ::setenv("NOTIFY_SOCKET", "notify", 1);
  ::setenv("WATCHDOG_USEC", "1000000", 1);
  auto [second, secondErr] = servicenotify::TakeServiceManager();
  EXPECT_THAT(secondErr.Message(), HasSubstr("NOTIFY_SOCKET \"notify\""));
  EXPECT_FALSE(second.notifier.Enabled());
  EXPECT_EQ(second.watchdog, 1s);
}

// An io thread sends the pings: a manager that is gone or does not read must never hold it.
TEST(Notifier, SendingNeverWaitsForTheManager) {
  // The process ID in the abstract name keeps it apart from sockets bound by other runs. Opening
  // succeeds, and only the send reports the missing peer.
  auto gone = ParseNotifyAddress("@morvane-test-nobody-" + std::to_string(::getpid()));
  auto [toNobody, openErr] = servicenotify::Notifier::Open(gone.value);
  ASSERT_FALSE(openErr);
  EXPECT_THAT(toNobody.Send("WATCHDOG=1\n").Message(), HasSubstr("Connection refused"));

  testsupport::NotifyReceiver unread;
  auto [toUnread, err] = servicenotify::Notifier::Open(ParseNotifyAddress(unread.Address()).value);
  ASSERT_FALSE(err);
  errors::Error full;
  // Sends until the first error, capped at 100000 so the loop ends even if the queue never fills.
  // The error must be EAGAIN's text, which shows a full receiver queue makes Send fail at once
  // instead of blocking.
  for (int i = 0; i < 100000 && !full; ++i) full = toUnread.Send("WATCHDOG=1\n");
  EXPECT_THAT(full.Message(), HasSubstr("Resource temporarily unavailable"));
}

}  // namespace
