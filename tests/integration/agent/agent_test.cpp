/*
 * Runs the built agent binary in a private /opt/morvane install tree against the development
 * server, covering registration, run mode, reconnects, HA cookies, retried start failures and a
 * signed upgrade. The Agent fixture prepares the tree in SetUp, and Configure writes the
 * configuration each test needs before it starts the agent. Run lets the agent finish and returns
 * its result, while Start leaves it running in the background; both use the same command and
 * environment helpers. Relay dials the echo target through the server and checks one round trip.
 * It returns the data connection so that a test can keep using it later.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/expect_echo.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"
#include "version/version.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using devserver::ExpectEcho;
namespace fs = std::filesystem;

// The agent stores the issued certificate and key at these two paths when it registers.
const std::string kCert = "/opt/morvane/extender/ite-a.crt";
const std::string kKey = "/opt/morvane/extender/ite-a.key";
// Marker files that the agent reads when it connects and removes once it has reported them.
const std::string kUpgraded = "/opt/morvane/extender/upgrades/.upgraded";
const std::string kRolledBack = "/opt/morvane/extender/upgrades/.rolled-back";

// A file that cannot be opened gives an empty string, which the StartsWith checks below then
// reject.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int CountLines(const std::string& log, const std::string& text) {
  int n = 0;
  // Counts occurrences, not lines: the next search starts one past the last match, so overlapping
  // matches count too, e.g. "aa" in "aaa" counts 2.
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The built agent in this test's private /opt/morvane, as an installation lays it out, against
// the development server.
class Agent : public testing::Test {
 protected:
  void SetUp() override {
    // Stops the test before anything writes to /opt/morvane unless the tree could be made private.
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
  }

  void Configure(const std::vector<std::string>& services, const std::string& extra = "") {
    // Overwrites the configuration file on each call, so every run sees only the latest services
    // and extra settings.
    std::ofstream("/opt/morvane/etc/extender-config.toml") << server.AgentConfig(services, "site-a", extra);
  }
  // Blocks until the agent ends or the timeout passes, 60 s unless given.
  testsupport::ProcessResult Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 60s) {
    return testsupport::RunProcess(devserver::AgentCommand(args), devserver::AgentEnvironment(), timeout);
  }
  std::unique_ptr<testsupport::Process> Start(const std::vector<std::string>& args) {
    return testsupport::Process::Start(devserver::AgentCommand(args), devserver::AgentEnvironment());
  }

  // Dials the echo target through the agent on `service` and checks one round trip.
  std::shared_ptr<devserver::DataConnection> Relay(const std::string& service, const std::string& id) {
    // An empty Status in the dial reply means the agent reached the target.
    auto reply = server.Dial(service, id, "tcp", echo.Address());
    EXPECT_TRUE(reply && reply->Status.empty()) << (reply ? reply->Status : "no dial reply");
    auto data = server.Data(id);
    EXPECT_TRUE(data) << "no data connection";
    // Without a data connection the failure is already recorded, and a null pointer is returned
    // for the caller to check.
    if (data) ExpectEcho(*data, "ping " + id);
    return data;
  }

  devserver::AgentServer server;
  devserver::EchoTarget echo;
  // The prefix of the status line that every ordinary report starts with.
  const std::string started = std::string("Zirovize v") + version::Version + " started at ";
};

TEST_F(Agent, RegisterModeStoresTheCertificateAndExitsZero) {
  // Register mode ignores HA mode and ends at the first registration of any service.
  Configure({"ssh-proxy", "rdp-proxy"}, "enable_ha_mode = true\n");
  // The first run finds no certificate, so it must ask for one.
  auto first = Run({"-register"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_THAT(first.err, HasSubstr("[INFO] No existing tls certificate found\n"));
  EXPECT_THAT(first.err, HasSubstr("[INFO] Received tls certificate\n"));
  EXPECT_THAT(ReadFile(kCert), StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(ReadFile(kKey), StartsWith("-----BEGIN "));
  struct stat st;
  ASSERT_EQ(stat(kKey.c_str(), &st), 0);
  // The private key may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int requests = 0;
  // Only registrations that carry a CSR are requests; with two services there must still be just
  // one.
  for (const auto& r : server.Registrations()) requests += !r.request.CSR.empty();
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(server.Statuses().empty()) << "register mode ends before any report";

  // The second run finds the stored certificate, and its registration sends an empty CSR.
  auto second = Run({"-register"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.err, HasSubstr("[INFO] Using existing tls certificate\n"));
  EXPECT_EQ(server.Registrations().back().request.CSR, "");
}

TEST_F(Agent, ARegistrationReplyWithoutTheIssuedCertificateIsFatal) {
  struct Case {
    devserver::AgentRegistrationPlan plan;
    std::string fatal;
  };
  // Each plan leaves one issued part out of the reply; either way the agent must end with status 1
  // and store no certificate.
  const std::vector<Case> cases = {
      {{true, "", true, false}, "[FATAL] No certificate for client\n"},
      {{true, "", false, true}, "[FATAL] No CA for client\n"},
  };
  Configure({"extender-service"});
  for (const auto& c : cases) {
    // The plan is set before each run, so each run sees the reply of its own case.
    server.SetRegistration(c.plan);
    auto result = Run({"-run"});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err, HasSubstr(c.fatal));
    EXPECT_FALSE(fs::exists(kCert));
  }
}

TEST_F(Agent, RunModeConnectsEveryServiceWithOneRequestReportsAndRelays) {
  // One mount that exists and one that does not, each with its threshold in GB.
  Configure({"ssh-proxy", "ssh-mitm", "rdp-proxy"}, "verify_disk_mounts = [\"/:1GB\", \"/nonexistent:3GB\"]\n");
  auto agent = Start({"-run"});
  // One status per service, three in all, before any registration is checked.
  ASSERT_TRUE(server.WaitStatuses(3, 60s)) << agent->Err();

  auto registrations = server.Registrations();
  ASSERT_EQ(registrations.size(), 3u);
  int requests = 0;
  std::set<std::string> services;
  for (const auto& r : registrations) {
    requests += !r.request.CSR.empty();
    services.insert(r.service);
    EXPECT_EQ(r.request.Protocol, r.service);
    EXPECT_EQ(r.request.ClientVersion, version::Version);
  }
  EXPECT_EQ(requests, 1) << "one request for the process; the other services wait for its certificate";
  EXPECT_EQ(services, (std::set<std::string>{"ssh-proxy", "ssh-mitm", "rdp-proxy"}));
  EXPECT_TRUE(fs::exists(kCert));

  for (const auto& status : server.Statuses()) {
    EXPECT_THAT(status.request.Status, StartsWith(started));
    const auto& details = status.request.StatusDetails;
    ASSERT_EQ(details.DiskMountStatuses.size(), 1u) << "a path that does not exist is left out";
    EXPECT_EQ(details.DiskMountStatuses[0].Path, "/");
    EXPECT_EQ(details.DiskMountStatuses[0].AlertThresholdInGB, 1);
    EXPECT_FALSE(details.HostOS.empty());
    EXPECT_EQ(details.ClientVersion, version::Version);
  }

  auto data = Relay("ssh-mitm", "relay-1");
  EXPECT_EQ(echo.Connections(), 1);
  // Once rdp-proxy has reported, its connection message is already in the log, so a short wait is
  // enough.
  EXPECT_TRUE(agent->WaitForErr("Connected to " + server.ServiceURL("rdp-proxy"), 1s));
}

TEST_F(Agent, ReconnectsAfterTheServerDropsItWhileRelaysGoOn) {
  Configure({"extender-service"});
  // An upgrade that left both markers: the first connection reports the upgrade, the next one
  // the rollback.
  std::ofstream(kUpgraded).close();
  // Both markers exist before the start, so the first report and the next one both have something
  // to report.
  std::ofstream(kRolledBack).close();
  auto agent = Start({"-run"});
  ASSERT_TRUE(server.WaitStatuses(1, 60s)) << agent->Err();
  auto first = server.Statuses()[0].request;
  // rfind from position 0 is a prefix test: it gives 0 only when Status starts with the text.
  EXPECT_EQ(first.Status.rfind(std::string("Zirovize upgraded to v") + version::Version + " at ", 0), 0u) << first.Status;
  EXPECT_EQ(first.StatusDetails.UpgradeStatus, "SUCCESS");
  // Only the upgrade marker goes with the first report; the rollback marker waits for the next
  // connection.
  EXPECT_FALSE(fs::exists(kUpgraded));
  EXPECT_TRUE(fs::exists(kRolledBack));

  auto data = Relay("extender-service", "long-lived");
  ASSERT_TRUE(data);
  // Only the control connections go; the relay's data connection must keep echoing.
  server.DropControlConnections();
  ASSERT_TRUE(agent->WaitForErr("[INFO] Disconnected from Morvane extender-service\n", 10s)) << agent->Err();
  ExpectEcho(*data, "still relaying after the control connection went away");

  // The second status comes from the reconnected control connection.
  ASSERT_TRUE(server.WaitStatuses(2, 20s)) << agent->Err();
  auto second = server.Statuses()[1].request;
  EXPECT_EQ(second.Status.rfind(std::string("Upgrade failed. Zirovize rolled back to version v") + version::Version, 0), 0u)
      << second.Status;
  EXPECT_EQ(second.StatusDetails.UpgradeStatus, "ROLLED_BACK");
  EXPECT_FALSE(fs::exists(kRolledBack));
  // The first reconnect waits 2 seconds.
  EXPECT_THAT(agent->Err(), HasSubstr("[INFO] Waiting 2 sec before reconnect attempt 1\n"));
  // One registration for the first connection and one for the reconnect.
  EXPECT_EQ(server.Registrations().size(), 2u);

  Relay("extender-service", "after-reconnect");
  // The relay opened before the drop still works after the reconnect.
  ExpectEcho(*data, "and the first relay is still there");
}

TEST_F(Agent, HAModeConnectsToTheInstanceThatTheBalancerCookieLeadsTo) {
  // The status replies set two cookies; only SRV is configured as known, so the registration
  // carries SRV=node-1 without its attributes.
  server.SetStatusCookies({"TRACK=1; Path=/", "SRV=node-1; Path=/; HttpOnly"});
  Configure({"extender-service"}, "enable_ha_mode = true\nknown_lb_cookies = \"SRV\"\nmax_instances = 3\n");
  auto agent = Start({"-run"});
  ASSERT_TRUE(server.WaitRegistrations(1)) << agent->Err();
  EXPECT_EQ(server.Registrations()[0].cookie, "SRV=node-1");
  EXPECT_TRUE(agent->WaitForErr("[INFO] Resolved 1 HA instances\n", 10s)) << agent->Err();
  // One request for the reachability check, then one per allowed instance.
  EXPECT_EQ(server.StatusHits("extender-service"), 4);
  Relay("extender-service", "through-ha");
}

TEST_F(Agent, StartFailuresAreRetriedAfterTheInterval) {
  struct Case {
    std::string name, settings, error;
  };
  const std::vector<Case> cases = {
      {"server unreachable", "retry_interval = 1\nmorvane_public_endpoint = \"https://127.0.0.1:1\"\n",
       "[ERROR] error while trying to start the extender: Failed to verify server connectivity: "},
      {"HA resolver refused", "retry_interval = 1\nenable_ha_mode = true\nmorvane_public_endpoint = \"ftp://127.0.0.1:1\"\n",
       "[ERROR] error while trying to start the extender: Invalid APIEndPoint url "
       "'ftp://127.0.0.1:1/extender-service/api/v1/status'\n"},
  };
  for (const auto& c : cases) {
    // Tags each failure with the case that produced it.
    SCOPED_TRACE(c.name);
    // Later keys of the same name are refused by TOML, so the overrides replace the generated ones.
    std::string config = server.AgentConfig({"extender-service"}, "site-a");
    if (c.settings.find("morvane_public_endpoint") != std::string::npos) {
      // Removes the generated first line, through its newline, only when the case sets its own
      // endpoint.
      config.replace(0, config.find('\n') + 1, "");
    }
    // The case's settings come first, ahead of the generated configuration.
    std::ofstream("/opt/morvane/etc/extender-config.toml") << c.settings << config;
    // With a 1-second retry interval and exit after 3 failures, the run ends well inside 20 s.
    auto result = Run({"-run", "-exit-on-failures-after", "3"}, 20s);
    EXPECT_EQ(result.status, 1);
    // At least two copies of the error show that the start was retried and not just tried once.
    EXPECT_GE(CountLines(result.err, c.error), 2) << result.err;
    EXPECT_THAT(result.err, HasSubstr("[INFO] retrying in 1 seconds\n"));
    EXPECT_THAT(result.err, HasSubstr("[ERROR] No connection to server established after 3 seconds, exiting app.\n"));
  }
}

TEST_F(Agent, ASignedUpgradeIsCheckedUnpackedReportedAndEndsTheAgentWithStatusZero) {
  // The demo's package: a throwaway key that the rpm database in <dir>/home trusts.
  std::string dir = (fs::path("/opt/morvane") / "package-maker").string();
  // The script writes the package path as the first line of its output.
  fs::create_directories(dir);
  auto made = testsupport::RunProcess({MORVANE_SOURCE_DIR "/scripts/make-upgrade-package.sh", dir},
                                      testsupport::EnvironmentWithout({}), 60s);
  ASSERT_EQ(made.status, 0) << made.err;
  std::string package = made.out.substr(0, made.out.find('\n'));

  Configure({"extender-service"});
  auto env = devserver::AgentEnvironment();
  // Drops the inherited HOME so that only the package maker's home, whose rpm database trusts the
  // key, is passed on.
  std::erase_if(env, [](const std::string& v) { return v.starts_with("HOME="); });
  env.push_back("HOME=" + dir + "/home");
  auto agent = testsupport::Process::Start(devserver::AgentCommand({"-run"}), env);
  ASSERT_TRUE(server.WaitStatuses(1, 60s)) << agent->Err();
  auto data = Relay("extender-service", "before-upgrade");

  EXPECT_EQ(server.PushUpgrade("extender-service", package, 1024), "");
  auto result = agent->Wait(60s);
  EXPECT_EQ(result.status, 0) << result.err;
  auto statuses = server.Statuses();
  // Three reports: the first connection's, the upload's and the extraction's.
  ASSERT_EQ(statuses.size(), 3u) << result.err;
  EXPECT_EQ(statuses[1].request.Status, "Uploading " + fs::path(package).filename().string());
  EXPECT_EQ(statuses[2].request.Status, "RPM extracted, upgrade files ready. Exiting app.");
  // The file unpacked from the package sits under incoming, at the path it has in the package.
  EXPECT_EQ(ReadFile("/opt/morvane/extender/upgrades/incoming/opt/morvane/bin/VERSION"), "37.0.0\n");
}

}  // namespace
