/*
 * Starts the extender with and without a metrics listen address and checks its /metrics and
 * /healthz answers against what the agent does. These cover dials, refused dials, open relays,
 * relayed bytes, the stored certificate's expiry, loss of the control connection and reconnects.
 * The served address is read from the agent's log, and the ports the process really listens on are
 * read from /proc, so a test can prove that nothing else listens. Scrapes and health calls are
 * polled, because values change shortly after the events they count. The fixture's AgentServer
 * dials through the agent, and its EchoTarget answers the relayed data.
 */
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/expect_echo.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/http_exchange.hpp"
#include "support/metrics_text.hpp"
#include "support/private_opt.hpp"
#include "support/process/run_process.hpp"
#include "version/version.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using devserver::ExpectEcho;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Log prefix after which the agent prints the address it actually serves on. Listening parses the
// rest of that line.
const std::string kServing = "[INFO] Serving metrics and health on http://";
// Port 0 lets the agent take any free port, which it then reports in the log.
const std::string kOnAnyPort = "metrics.listen_address = \"127.0.0.1:0\"\n";

// The TCP ports that the process listens on, from the socket table of its network namespace.
std::set<unsigned> ListeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;
  // Each socket descriptor links to "socket:[inode]". For example, "socket:[12345]" has 14
  // characters, and substr(8, 5) keeps "12345".
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<unsigned> ports;
  // These tables list every socket of the network namespace, so only rows whose inode belongs to
  // one of the process's own descriptors count.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // State 0A is TCP listen. The local address ends in the port as hexadecimal after the colon;
      // e.g. "0100007F:1F90" gives 0x1F90 = 8080.
      if (state == "0A" && sockets.contains(inode)) ports.insert(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

// The end of validity of the one certificate the agent stored, in unix seconds.
std::int64_t StoredCertificateNotAfter() {
  std::string path;
  // With several .crt files, the last one the iteration yields is used. With none, path stays
  // empty, fopen fails and -1 is returned.
  for (const auto& entry : std::filesystem::directory_iterator("/opt/morvane/extender")) {
    if (entry.path().extension() == ".crt") path = entry.path();
  }
  std::unique_ptr<FILE, decltype(&fclose)> file(fopen(path.c_str(), "r"), fclose);
  if (!file) return -1;
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return -1;
  std::tm tm{};
  // notAfter becomes broken-down UTC time, and timegm turns it into unix seconds without applying
  // the local time zone.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) return -1;
  return timegm(&tm);
}

class AgentMetrics : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt; }

  std::unique_ptr<testsupport::Process> Start(const std::string& extra) {
    std::ofstream("/opt/morvane/etc/extender-config.toml") << server.AgentConfig({"extender-service"}, "site-a", extra);
    return testsupport::Process::Start(devserver::AgentCommand({"-run"}), devserver::AgentEnvironment());
  }

  // Where the agent says it serves.
  static tcp::endpoint Listening(testsupport::Process& agent) {
    // If the line is missing or its address cannot be parsed, a failure is recorded and the
    // default endpoint, with port 0, is returned for callers to check.
    if (!agent.WaitForErr(kServing, 30s)) {
      ADD_FAILURE() << agent.Err();
      return {};
    }
    std::smatch m;
    std::string log = agent.Err();
    // The [ and ] in kServing are escaped so the regex takes them literally. The captures are a
    // dotted IPv4 address and the decimal port that ends the line.
    if (!std::regex_search(log, m, std::regex(std::regex_replace(kServing, std::regex(R"([\[\]])"), R"(\$&)") +
                                              R"(([0-9.]+):([0-9]+)\n)"))) {
      ADD_FAILURE() << log;
      return {};
    }
    return {asio::ip::make_address(m[1].str()), static_cast<unsigned short>(std::stoul(m[2].str()))};
  }

  static testsupport::MetricsText Scrape(const tcp::endpoint& at) {
    auto answer = testsupport::HttpCall(at, "GET", "/metrics");
    EXPECT_EQ(answer.status, 200u) << answer.error;
    auto scraped = testsupport::ParseMetricsText(answer.body);
    EXPECT_THAT(scraped.errors, IsEmpty()) << answer.body;
    return scraped;
  }

  // Polls until the series has the value, or gives its last value.
  static std::optional<double> Await(const tcp::endpoint& at, const std::string& series, double value) {
    std::optional<double> seen;
    // At most 100 scrapes, 100 ms apart, about ten seconds. seen stays empty while the series is
    // absent, and an empty optional never equals the value.
    for (int i = 0; i < 100 && seen != value; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      seen = Scrape(at).Value(series);
    }
    return seen;
  }

  static std::string AwaitHealth(const tcp::endpoint& at, unsigned status) {
    testsupport::HttpAnswer answer;
    // The body returned is that of the last call, and the EXPECT reports it if the status was
    // never reached.
    for (int i = 0; i < 100 && answer.status != status; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      answer = testsupport::HttpCall(at, "GET", "/healthz");
    }
    EXPECT_EQ(answer.status, status) << answer.body << answer.error;
    return answer.body;
  }

  devserver::AgentServer server;
  devserver::EchoTarget echo;
};

TEST_F(AgentMetrics, NothingListensWithoutTheSetting) {
  auto agent = Start("");
  ASSERT_TRUE(server.WaitStatuses(1, 60s)) << agent->Err();
  EXPECT_THAT(ListeningPorts(agent->Pid()), IsEmpty());
  // "etrics" matches both "Metrics" and "metrics", so no log line may mention them at all.
  EXPECT_THAT(agent->Err(), Not(HasSubstr("etrics")));
}

TEST_F(AgentMetrics, ScrapesFollowDialsRelaysAndTheCertificate) {
  auto agent = Start(kOnAnyPort);
  auto at = Listening(*agent);
  ASSERT_NE(at.port(), 0);
  ASSERT_TRUE(server.WaitStatuses(1, 60s)) << agent->Err();
  // Exactly one listening port, the reported one: metrics and health share it, and the agent
  // listens on nothing else.
  EXPECT_EQ(ListeningPorts(agent->Pid()), std::set<unsigned>{at.port()});

  auto before = Scrape(at);
  const std::string build = std::string("morvane_build_info{variant=\"extender\",version=\"") + version::Version + "\"}";
  EXPECT_EQ(before.Value(build), 1);
  EXPECT_EQ(before.Value("morvane_control_connections_up{instance=\"1\",service=\"extender-service\"}"), 1);
  // The expiry gauge must equal the notAfter of the certificate stored at registration, to the
  // second.
  EXPECT_EQ(before.Value("morvane_certificate_expiry_timestamp_seconds"), StoredCertificateNotAfter());
  EXPECT_EQ(before.Value("morvane_dials_total"), 0);
  EXPECT_EQ(before.Value("morvane_relays_open{kind=\"tcp\"}"), 0);

  auto reply = server.Dial("extender-service", "relay-1", "tcp", echo.Address());
  ASSERT_TRUE(reply && reply->Status.empty());
  auto data = server.Data("relay-1");
  ASSERT_TRUE(data);
  const std::string text = "ping through the relay";
  ExpectEcho(*data, text);
  auto udp = server.Dial("extender-service", "relay-2", "udp", echo.Address());
  ASSERT_TRUE(udp && udp->Status.empty());
  struct Refused {
    std::string network, address, reason;
  };
  // One dial per refusal reason: a network that is not supported, a target without a port, and a
  // loopback port where connecting to the target fails.
  const std::vector<Refused> refusals = {
      {"sctp", echo.Address(), "network"},
      {"tcp", "127.0.0.1", "target"},     // no port
      {"tcp", "127.0.0.1:1", "target_connect"},
  };
  for (const auto& r : refusals) {
    auto refused = server.Dial("extender-service", "refused-" + r.reason, r.network, r.address);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->Status, "") << r.reason;
  }

  // A message is counted once its write has completed, which may be just after it arrived, and
  // a relay once it has started, just after its dial was answered.
  const double n = static_cast<double>(text.size());
  // The 22 bytes of text must be counted in each direction. Each Await returns as soon as its
  // value is seen.
  EXPECT_EQ(Await(at, "morvane_relays_open{kind=\"udp\"}", 1), 1);
  EXPECT_EQ(Await(at, "morvane_relayed_bytes_total{direction=\"server_to_target\",kind=\"tcp\"}", n), n);
  EXPECT_EQ(Await(at, "morvane_relayed_bytes_total{direction=\"target_to_server\",kind=\"tcp\"}", n), n);
  auto during = Scrape(at);
  // Every dial counts, refused ones included, so two accepted and three refused make 5. The
  // registration reason stays 0 because registration succeeded.
  const std::vector<std::pair<std::string, double>> expected = {
      {"morvane_dials_total", 2.0 + static_cast<double>(refusals.size())},
      {"morvane_relays_open{kind=\"tcp\"}", 1},
      {"morvane_dials_refused_total{reason=\"network\"}", 1},
      {"morvane_dials_refused_total{reason=\"target\"}", 1},
      {"morvane_dials_refused_total{reason=\"target_connect\"}", 1},
      {"morvane_dials_refused_total{reason=\"registration\"}", 0},
  };
  for (const auto& [series, value] : expected) EXPECT_EQ(during.Value(series), value) << series;

  data->Close();
  // Closing the server's side ends the TCP relay, and its gauge falls back to 0.
  EXPECT_EQ(Await(at, "morvane_relays_open{kind=\"tcp\"}", 0), 0);
}

TEST_F(AgentMetrics, HealthFollowsTheControlConnection) {
  // Registration is refused at first, so health reports that no control connection was ever made.
  // The empty settings passed later let registration succeed.
  server.SetRegistration({.success = false, .message = "not yet"});
  auto agent = Start(kOnAnyPort);
  auto at = Listening(*agent);
  ASSERT_TRUE(server.WaitRegistrations(1, 30s)) << agent->Err();
  EXPECT_EQ(AwaitHealth(at, 503), "no control connection has been made yet\n");

  server.SetRegistration({});
  ASSERT_TRUE(server.WaitStatuses(1, 30s)) << agent->Err();
  EXPECT_EQ(AwaitHealth(at, 200), "ok\n");

  server.DropControlConnections();
  ASSERT_TRUE(agent->WaitForErr("[INFO] Disconnected from Morvane extender-service\n", 10s)) << agent->Err();
  // The reconnect waits two seconds: the answer in between is the outage's.
  auto down = testsupport::HttpCall(at, "GET", "/healthz");
  EXPECT_EQ(down.status, 503u);
  // The body names each service and instance that is down, here extender-service/1.
  EXPECT_EQ(down.body, "no control connection is up (down: extender-service/1)\n");

  ASSERT_TRUE(server.WaitStatuses(2, 30s)) << agent->Err();
  EXPECT_EQ(AwaitHealth(at, 200), "ok\n");
  EXPECT_EQ(Scrape(at).Value("morvane_reconnects_total{service=\"extender-service\"}"), 2)
      << "one after the refused registration, one after the drop";
}

TEST_F(AgentMetrics, AnAddressThatCannotBeServedIsLoggedAndTheAgentGoesOn) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string takenAddress = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string setting, logged;
  };
  // One setting uses a host name, which is not accepted as an IP address. The other uses the port
  // that taken holds for the whole test.
  const std::vector<Case> cases = {
      {"metrics.listen_address = \"metrics-host:9464\"\n",
       "[ERROR] Metrics and health are not served: metrics.listen_address: \"metrics-host:9464\" is not an IP address "
       "and port (host:port, [v6]:port or a port alone)\n"},
      {"metrics.listen_address = \"" + takenAddress + "\"\n",
       "[ERROR] Metrics and health are not served: metrics.listen_address: listen on " + takenAddress +
           ": Address already in use\n"},
  };
  std::size_t started = 0;
  // Each round rewrites the configuration and starts a new agent. The server's status count grows
  // across rounds, so ++started waits for the new agent's first status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto agent = Start(c.setting);
    EXPECT_TRUE(agent->WaitForErr(c.logged, 30s)) << agent->Err();
    ASSERT_TRUE(server.WaitStatuses(++started, 60s)) << agent->Err();
    // The agent still connects, but it listens on no port.
    EXPECT_THAT(ListeningPorts(agent->Pid()), IsEmpty());
  }
}

}  // namespace
