#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "extenderutil/cert_context.hpp"
#include "extenderutil/connect.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "program/base_parameters.hpp"
#include "program/client_conn.hpp"
#include "extender_protocol/messages.hpp"
#include "secsh/marshal.hpp"
#include "support/agent/agent_server.hpp"
#include "support/control_flood.hpp"
#include "support/relay_server.hpp"

namespace assemblytest {
namespace {

namespace asio = boost::asio;
using extenderutil::TimePoint;

// Real time, run 1000 times faster: the back-off of minutes passes in a fraction of a second
// while the connections themselves are real.
class FastClock final : public extenderutil::Clock {
 public:
  TimePoint Now() override { return start_ + (std::chrono::steady_clock::now() - start_) * kSpeed; }
  asio::awaitable<void> SleepUntil(TimePoint deadline) override {
    auto wait = std::max(deadline - Now(), TimePoint::duration::zero()) / kSpeed;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  static constexpr int kSpeed = 1000;
  const TimePoint start_ = std::chrono::steady_clock::now();
};

unsigned short ClosedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// What the service reads at start: settings that trust the development CA, and its certificate
// pair's place.
void Configure() {
  std::filesystem::create_directories("/opt/morvane/etc");
  std::ofstream("/opt/morvane/etc/assembly-test.toml", std::ios::trunc)
      << "status_reporting_interval_sec = 0\nAPI_CA_CRT = \"\"\"\n" << devserver::DevCa().PEM() << "\"\"\"\n";
  config::ReadSettings({"assembly-test"});
  logging::SetShouldWeLogToStdout(true);
  extenderutil::SetCertContext(std::make_shared<extenderutil::CertContext>("/opt/morvane/a.crt", "/opt/morvane/a.key"));
}

// The real supervisor over the real service connection, with back-off on the fast clock.
void Supervise(const extender::ClientParameters& params) {
  net::StartIoThreads();
  extenderutil::StartSupervisor({nullptr, std::chrono::seconds(0),
                                 std::make_shared<program::clientConnFactory>(params, false), "extender-service"},
                                {net::Io().get_executor(), std::make_shared<FastClock>()});
}

// The server is gone for good: the real service connection fails at each attempt, the
// supervisor backs off 2, 4, 8 ... 60 seconds, gives the connection up and ends the process.
TEST(SupervisedServiceDeathTest, AServerThatStaysDownEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string expected;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    expected += "\\[INFO\\] Connecting to Morvane extender-service proxy server at wss://127.0.0.1:[0-9]+/extender-service\n"
                "[^\n]*\\[ERROR\\] Failed to connect to Morvane extender-service proxy server: [^\n]*\n"
                "[^\n]*\\[INFO\\] Waiting " +
                std::to_string(std::min(1 << attempt, 60)) + " sec before reconnect attempt " + std::to_string(attempt) +
                "\n.*";
  }
  expected += "\\[ERROR\\] Failed to connect to Morvane extender-service proxy server: [^\n]*\n"
              "[^\n]*\\[ERROR\\] Connection to Morvane server '1' has permanently failed after 10 retries\n"
              "[^\n]*\\[FATAL\\] All client connections disconnected from Morvane server\n";

  EXPECT_EXIT(
      {
        Configure();
        auto params = program::baseClientParameters();
        params.BaseURL = "wss://127.0.0.1:" + std::to_string(ClosedPort()) + "/extender-service";
        params.Protocol = "extender-service";
        Supervise(params);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::fprintf(stderr, "still running\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), expected);
}

// A server that takes nothing on the control connection while it goes on sending dials: without
// a keepalive, the reply that waits reaches the control write time limit, the connection ends,
// and the supervisor connects again.
TEST(SupervisedServiceDeathTest, AServerThatTakesNothingIsLeftAndConnectedAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Configure();
        devserver::RelayServer server;
        devserver::RegistrationPlan plan;
        plan.readsControl = false;
        server.SetRegistration(plan);
        auto params = program::baseClientParameters();
        params.BaseURL = server.BaseUrl();
        params.Protocol = "extender-service";
        params.ControlWriteTimeout = std::chrono::milliseconds(300);
        Supervise(params);
        if (!server.WaitRegistered(std::chrono::seconds(20))) std::_Exit(2);
        {
          // Each is refused with a reply as long as its network, which the server never reads.
          namespace proto = extender_protocol;
          auto dial = secsh::Marshal(proto::DialRequest{proto::DialVersion, "flood", std::string(4096, 'n'), "x:1"}).value;
          devserver::ControlFlood flood(server, proto::MSG_DIAL, dial, 1000000);
        }
        auto controls = [&server] {
          auto requests = server.Server().Requests();
          return std::count_if(requests.begin(), requests.end(),
                               [](const devserver::Request& r) { return r.path == devserver::RelayServer::kBasePath; });
        };
        for (int wait = 0; controls() < 2 && wait < 2000; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::fprintf(stderr, "control connections: %d\n", static_cast<int>(controls()));
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "failed to receive server message: i/o timeout\n"
      ".*\\[INFO\\] Disconnected from Morvane extender-service\n"
      ".*\\[INFO\\] Connecting to Morvane extender-service proxy server at "
      ".*control connections: 2\n");
}

}  // namespace
}  // namespace assemblytest
