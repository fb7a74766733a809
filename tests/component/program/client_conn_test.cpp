/*
 * Runs a real service connection against the development agent server: registering with the
 * pending signing request until a certificate is issued, storing it, reporting status, closing on
 * Fail and carrying the session cookie across runs. The fixture aims a connection factory at the
 * server's extender-service URL; Start runs a connection on the io threads, the server's Wait
 * methods show when registrations or statuses have arrived, and dropping the control connections
 * ends the run that Finish then collects.
 */
#include <gmock/gmock.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "extenderutil/cert_context.hpp"
#include "net/runtime.hpp"
#include "program/base_parameters.hpp"
#include "program/certificate_setup.hpp"
#include "program/client_conn.hpp"
#include "program/start_report.hpp"
#include "support/agent/agent_server.hpp"
#include "support/busy_pool.hpp"
#include "support/run_sync.hpp"
#include "unit/program/fixture.hpp"
#include "version/version.hpp"

namespace assemblytest {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

// Service connections of one service against the development server.
class ServiceConnection : public Assembly {
 protected:
  // The "site-a" given here leads to the ite-a files checked below.
  void SetUp() override {
    Assembly::SetUp();
    Configure(server.AgentConfig({"extender-service"}, "site-a"));
    auto params = program::baseClientParameters();
    params.BaseURL = server.ServiceURL("extender-service");
    params.Protocol = "extender-service";
    factory = std::make_shared<program::clientConnFactory>(params, false);
  }

  // A certificate context with a pending request, as start-up leaves it without a certificate.
  void PrepareRequest() { ASSERT_FALSE(devserver::RunSync(program::prepareCertificate())); }
  // A context without a request, as start-up leaves it with a valid certificate.
  void NoRequest() {
    extenderutil::SetCertContext(std::make_shared<extenderutil::CertContext>("/opt/morvane/extender/a.crt",
                                                                             "/opt/morvane/extender/a.key"));
  }

  std::shared_ptr<extenderutil::ClientConnection> Conn(std::optional<haresolver::Cookie> cookie = std::nullopt) {
    // Every connection has the id "1"; a given cookie is the one it starts with.
    return factory->NewClientConnection("1", std::move(cookie));
  }
  static std::future<errors::Error> Start(const std::shared_ptr<extenderutil::ClientConnection>& conn) {
    // Running on the io threads leaves the test thread free to wait on the server.
    net::StartIoThreads();
    return boost::asio::co_spawn(net::Io(), conn->Run(), boost::asio::use_future);
  }
  errors::Error Finish(std::future<errors::Error>& run) {
    // The log is printed before ending, since the test cannot fail and return while Run is still
    // going.
    if (run.wait_for(20s) != std::future_status::ready) {
      std::printf("Run did not end; the log:\n%s", Log().c_str());
      std::fflush(stdout);
      std::_Exit(1);  // the coroutine still refers to the test's objects
    }
    return run.get();
  }

  devserver::AgentServer server;
  std::shared_ptr<program::clientConnFactory> factory;
};

TEST_F(ServiceConnection, KeepsItsRequestUntilARegistrationIssuesTheCertificate) {
  PrepareRequest();
  // The server refuses with "not yet", which becomes the first run's error.
  server.SetRegistration({false, "not yet", false, false});
  auto conn = Conn();
  EXPECT_EQ(devserver::RunSync(conn->Run()).Message(), "not yet");

  // An empty plan lets the next registration through.
  server.SetRegistration({});
  auto run = Start(conn);
  ASSERT_TRUE(server.WaitStatuses(1));
  auto registrations = server.Registrations();
  // One refused registration and one accepted.
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_THAT(registrations[0].request.CSR, StartsWith("-----BEGIN CERTIFICATE REQUEST-----"));
  // The refused run keeps its request, so the retry sends the same CSR.
  EXPECT_EQ(registrations[1].request.CSR, registrations[0].request.CSR) << "the same request on the retry";
  EXPECT_TRUE(std::filesystem::exists("/opt/morvane/extender/ite-a.crt"));
  EXPECT_TRUE(std::filesystem::exists("/opt/morvane/extender/ite-a.key"));
  // The start report opens with the name and the version.
  EXPECT_THAT(server.Statuses()[0].request.Status, StartsWith(std::string("Zirovize v") + version::Version + " started at "));

  server.DropControlConnections();
  EXPECT_FALSE(Finish(run)) << "a made connection that ends is no failure";
  EXPECT_TRUE(Logged("[INFO] Received tls certificate"));
  EXPECT_TRUE(Logged("[INFO] Disconnected from Morvane extender-service"));

  // The same object runs again, now with the certificate stored.
  auto again = Start(conn);
  ASSERT_TRUE(server.WaitRegistrations(3));
  // The third registration is this run's; the first two came before.
  EXPECT_EQ(server.Registrations()[2].request.CSR, "") << "the certificate is stored; no request is left";
  server.DropControlConnections();
  Finish(again);
}

TEST(ServiceConnectionDeathTest, GivingUpWhileCarryingTheRequestIsFatal) {
  // The threadsafe style re-executes the test binary for the child, which then starts io threads
  // of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child prepares a request, has its registration refused, then calls Fail while the request
  // is still pending, which must end it with code 1 and the fatal line; _Exit(0) is reached only
  // if Fail returns.
  EXPECT_EXIT(
      {
        devserver::AgentServer server;
        server.SetRegistration({false, "refused", false, false});
        std::filesystem::create_directories("/opt/morvane/etc");
        std::ofstream("/opt/morvane/etc/assembly-test.toml", std::ios::trunc)
            << server.AgentConfig({"extender-service"}, "site-a");
        config::ReadSettings({"assembly-test"});
        ASSERT_FALSE(devserver::RunSync(program::prepareCertificate()));
        auto params = program::baseClientParameters();
        params.BaseURL = server.ServiceURL("extender-service");
        params.Protocol = "extender-service";
        auto conn = program::clientConnFactory(params, false).NewClientConnection("1", std::nullopt);
        devserver::RunSync(conn->Run());
        conn->Fail();
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "\\[FATAL\\] Certificate request failed terminally\n");
}

TEST_F(ServiceConnection, FailClosesARunningConnection) {
  NoRequest();
  auto conn = Conn();
  // Before Start there is no run to close, and the connection still runs afterwards.
  conn->Fail();  // idle: nothing to close
  auto run = Start(conn);
  ASSERT_TRUE(server.WaitStatuses(1));
  // Ends the running connection; Run then returns no error.
  conn->Fail();
  EXPECT_FALSE(Finish(run));
  EXPECT_TRUE(Logged("[INFO] Disconnected from Morvane extender-service"));
}

TEST_F(ServiceConnection, InsecureTlsIsAnnouncedAsAWarning) {
  // Replaces the fixture's settings with the same ones plus [tls] insecure = true.
  Configure(server.AgentConfig({"extender-service"}, "site-a") + "[tls]\ninsecure = true\n");
  NoRequest();
  auto conn = Conn();
  auto run = Start(conn);
  ASSERT_TRUE(server.WaitStatuses(1));
  EXPECT_TRUE(Logged("[WARNING] tls.insecure is set: the server's certificate is not checked, so anyone on the path "
                     "can read the client secret"))
      << Log();
  server.DropControlConnections();
  Finish(run);
}

TEST_F(ServiceConnection, StatusUpdatesGoOutOnlyWhileRunning) {
  NoRequest();
  auto conn = Conn();
  // Sent while idle, so the server never gets it; the two statuses below are the start report and
  // this empty update.
  devserver::RunSync(conn->StatusUpdate("while idle"));
  auto run = Start(conn);
  ASSERT_TRUE(server.WaitStatuses(1));
  devserver::RunSync(conn->StatusUpdate(""));
  ASSERT_TRUE(server.WaitStatuses(2));
  auto statuses = server.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_THAT(statuses[0].request.Status, HasSubstr(" started at "));
  EXPECT_EQ(statuses[1].request.Status, "");
  // An empty status sends empty upgrade details too.
  EXPECT_EQ(statuses[1].request.StatusDetails.UpgradeStatus, "");
  EXPECT_EQ(statuses[1].request.StatusDetails.UpgradeTimestamp, "");
  EXPECT_EQ(statuses[1].request.ClientID, devserver::kClientID);
  server.DropControlConnections();
  Finish(run);
}

TEST_F(ServiceConnection, TheStartReportLooksForTheUpgradeMarkerOnTheShortLane) {
  NoRequest();
  // The marker makes the start report say the process was upgraded, and the report removes it.
  const std::filesystem::path marker(program::kUpgradedMarker);
  std::filesystem::create_directories(marker.parent_path());
  std::ofstream(marker.string()) << "";
  auto conn = Conn();
  std::future<errors::Error> run;
  {
    // With the short lane held, the connection registers but cannot check the marker.
    testsupport::BusyPool pool(net::Lane::Short);
    run = Start(conn);
    EXPECT_TRUE(server.WaitRegistrations(1));
    // Time for an io thread to have removed it, were it looking.
    std::this_thread::sleep_for(200ms);
    // Still present 200 ms after the registration, so no io thread looked for it.
    EXPECT_TRUE(std::filesystem::exists(marker)) << "looked for on an io thread";
  }
  ASSERT_TRUE(server.WaitStatuses(1));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_THAT(server.Statuses()[0].request.Status, HasSubstr(" upgraded to v"));
  server.DropControlConnections();
  Finish(run);
}

TEST_F(ServiceConnection, SessionCookieFollowsTheServerAcrossRuns) {
  NoRequest();
  auto conn = Conn(haresolver::Cookie{"SRV", "a"});
  EXPECT_EQ(conn->GetSessionCookie(), (haresolver::Cookie{"SRV", "a"})) << "the one given at creation";

  // Only the cookie named like the session one, SRV, replaces it; OTHER is ignored.
  server.SetResponseCookies({"OTHER=x; Path=/", "SRV=b; Path=/; Secure"});
  auto run = Start(conn);
  ASSERT_TRUE(server.WaitStatuses(1));
  EXPECT_EQ(server.Registrations()[0].cookie, "SRV=a");
  EXPECT_EQ(conn->GetSessionCookie(), (haresolver::Cookie{"SRV", "b"})) << "taken from the running client";
  server.DropControlConnections();
  Finish(run);
  EXPECT_EQ(conn->GetSessionCookie(), (haresolver::Cookie{"SRV", "b"})) << "kept for the next run";

  server.SetResponseCookies({});
  // A cookie set between runs is the one sent on the next registration.
  conn->SetSessionCookie(haresolver::Cookie{"SRV", "c"});
  auto again = Start(conn);
  ASSERT_TRUE(server.WaitRegistrations(2));
  EXPECT_EQ(server.Registrations()[1].cookie, "SRV=c");
  server.DropControlConnections();
  Finish(again);
}

}  // namespace
}  // namespace assemblytest
