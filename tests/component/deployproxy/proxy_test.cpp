#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <mutex>

#include "component/extender/log_recorder.hpp"
#include "component/https/h2_peer.hpp"
#include "component/https/listener_fixture.hpp"
#include "deployproxy/deploy_server.hpp"
#include "logging/logging.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/curl.hpp"
#include "support/private_opt.hpp"
#include "unit/config/config_file.hpp"

namespace {

using namespace listenertest;
using testing::HasSubstr;
using testing::IsEmpty;
namespace asio = boost::asio;

const std::string kCas = "/authorizer/api/v1/cas";
const std::string kDeploy = "/host-store/api/v1/hosts/deploy";
const std::string kToken = "/auth/api/v1/oauth/token";
const std::string kPrincipals = "/authorizer/api/v1/deploy/principals_command.sh";

// "Basic " and the Base64 of "dev-id:dev-secret".
const std::string kAgentAuthorization = "Basic ZGV2LWlkOmRldi1zZWNyZXQ=";

// The server's REST endpoints on loopback; what reached them is kept.
class Upstream {
 public:
  explicit Upstream(const testca::Issued& cert) : server_(cert.PEM(), cert.KeyPEM()) {}

  // Answers `path` with `response` and records the requests.
  void Serve(const std::string& path, testca::TestResponse response) {
    server_.Handle(path, [this, response](const testca::TestRequest& request) {
      std::lock_guard lock(m_);
      seen_.push_back(request);
      return response;
    });
  }
  std::vector<testca::TestRequest> Seen() {
    std::lock_guard lock(m_);
    return seen_;
  }
  testca::HttpsTestServer& Server() { return server_; }

 private:
  std::mutex m_;
  std::vector<testca::TestRequest> seen_;
  testca::HttpsTestServer server_;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
  }

  // The proxy as the agent starts it, with `settings`, forwarding to `endpoint`.
  unsigned short StartProxy(const std::string& endpoint, const std::string& settings = "",
                            const std::string& clientID = "dev-id", const std::string& clientSecret = "dev-secret") {
    configtest::LoadConfig(settings);
    unsigned short port = FreeLoopbackPort();
    auto files = WriteCertificate(ServerCertificate(ca_), "proxy");
    deployproxy::DeployServerParams params{"127.0.0.1:" + std::to_string(port), files.cert, files.key, endpoint,
                                           ca_.PEM(), clientID, clientSecret};
    net::StartIoThreads();
    proxies_.push_back(asio::co_spawn(net::Io(), deployproxy::ServeDeployRequests(params), asio::use_future));
    EXPECT_TRUE(WaitAccepting(port, proxies_.back()));
    return port;
  }

  testsupport::CurlResult Curl(std::vector<std::string> args, std::chrono::milliseconds timeout = 30s) {
    args.insert(args.begin(), {"--cacert", WriteFile("ca.pem", ca_.PEM())});
    return testsupport::Curl(args, timeout);
  }

  // The answer to a GET of the CA list when the server sends the head whole and then closes
  // (`stall` false) or goes silent (true) in the middle of the body.
  testsupport::CurlResult BodyFailure(Upstream& upstream, unsigned short port, bool stall) {
    testca::TestResponse answer{200, {{"Content-Type", "application/json"}}, R"([{"id":"ca-1"},{"id":"ca-2"}])"};
    (stall ? answer.stallBody : answer.cutBody) = true;
    upstream.Serve(kCas, answer);
    return Curl({Url(port, kCas)});
  }

  testca::TestCA ca_;
  std::vector<std::future<errors::Error>> proxies_;
};

TEST_F(ProxyTest, ForwardsWithTheAgentsCredentialsAndPassesTheAnswerBack) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kCas, {200, {{"Content-Type", "application/json"}, {"X-Upstream", "yes"}}, R"([{"id":"ca"}])"});
  unsigned short port = StartProxy(upstream.Server().URL());
  for (const char* version : {"--http1.1", "--http2"}) {
    auto result = Curl({version, "-H", "X-Morvane-Zirovize-Authorization: Basic forged", "-H", "Authorization: Bearer t",
                        "-H", "x-custom: one", "-H", "X-Custom: two", "-D", kDir + "/headers.txt",
                        Url(port, kCas + "?limit=1")});
    EXPECT_EQ(result.status, 200u) << version << result.err;
    EXPECT_EQ(result.body, R"([{"id":"ca"}])");
    std::ifstream headers(kDir + "/headers.txt");
    std::string text((std::istreambuf_iterator<char>(headers)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, testing::ContainsRegex("[Xx]-[Uu]pstream: yes")) << version;
  }
  auto seen = upstream.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, kCas);
    EXPECT_EQ(request.Header("X-Morvane-Zirovize-Authorization"), kAgentAuthorization);
    EXPECT_EQ(request.Header("Authorization"), "Bearer t");
    int custom = 0;
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Custom") {
        ++custom;
        EXPECT_EQ(value, "two");
      }
      EXPECT_NE(name, "x-custom");
    }
    EXPECT_EQ(custom, 1);
  }
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Forwarded request GET " + upstream.Server().URL(kCas) + " HTTP/1.1 \"200 OK\""));
  EXPECT_FALSE(LogRecorder::Get().Contains("forged"));
  EXPECT_FALSE(LogRecorder::Get().Contains(kAgentAuthorization));
}

TEST_F(ProxyTest, CookieCrumbsAreJoinedAndLookalikeCredentialsStayBehind) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kCas, {200, {}, "ok"});
  unsigned short port = StartProxy(upstream.Server().URL());
  for (const char* version : {"--http1.1", "--http2"}) {
    auto result = Curl({version, "-H", "Cookie: a=1", "-H", "Cookie: b=2; c=3", "-H",
                        "X_Morvane_Zirovize_Authorization: Basic forged", "-H",
                        "x-morvane_zirovize-AUTHORIZATION: Basic forged", Url(port, kCas)});
    EXPECT_EQ(result.status, 200u) << version << result.err;
  }
  auto seen = upstream.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    std::vector<std::string> cookies, credentials;
    for (const auto& [name, value] : request.headers) {
      std::string spelled = name;
      for (char& c : spelled) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (spelled == "cookie") cookies.push_back(value);
      if (spelled == "x-morvane-zirovize-authorization") credentials.push_back(value);
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; b=2; c=3"}));
    EXPECT_EQ(credentials, (std::vector<std::string>{kAgentAuthorization}));
  }
}

TEST_F(ProxyTest, InterimAnswersOfTheServerAreNotPassedOnAsTheAnswer) {
  Upstream upstream(ServerCertificate(ca_));
  testca::TestResponse answer{200, {{"X-Final", "yes"}}, "after the hints"};
  answer.interim = {100, 103};
  upstream.Serve(kCas, answer);
  unsigned short port = StartProxy(upstream.Server().URL());
  for (const char* version : {"--http1.1", "--http2"}) {
    auto result = Curl({version, "--max-time", "10", "-D", kDir + "/headers.txt", Url(port, kCas)});
    EXPECT_EQ(result.status, 200u) << version << result.err;
    EXPECT_EQ(result.body, "after the hints") << version;
    std::ifstream headers(kDir + "/headers.txt");
    std::string text((std::istreambuf_iterator<char>(headers)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, testing::ContainsRegex("[Xx]-[Ff]inal: yes")) << version;
  }
}

TEST_F(ProxyTest, MatchesRoutesAndForwardsOnlyThem) {
  Upstream upstream(ServerCertificate(ca_));
  testca::TestResponse ok{200, {}, "ok"};
  upstream.Serve(kDeploy + "/", ok);
  upstream.Serve(kCas, ok);
  // Without a scheme the endpoint is reached over https.
  std::string endpoint = "127.0.0.1:" + std::to_string(upstream.Server().Port());
  unsigned short port = StartProxy(endpoint);
  struct Case {
    std::vector<std::string> args;
    unsigned status;
    std::string forwardedTo;
  };
  const std::vector<Case> cases = {
      {{"--data-binary", "{}", Url(port, kDeploy + "/")}, 200, kDeploy + "/"},
      {{"--data-binary", "{}", Url(port, kCas)}, 405, ""},
      {{Url(port, "/")}, 404, ""},
      {{"--path-as-is", Url(port, "/x/../authorizer/api/v1/cas")}, 200, kCas},
      {{"--path-as-is", Url(port, "/authorizer/api/v1/cas/../../../../etc/passwd")}, 404, ""},
  };
  for (const auto& c : cases) {
    std::size_t before = upstream.Seen().size();
    auto result = Curl(c.args);
    EXPECT_EQ(result.status, c.status) << c.args.back() << result.err;
    auto seen = upstream.Seen();
    if (c.forwardedTo.empty()) {
      EXPECT_EQ(seen.size(), before) << c.args.back();
    } else {
      ASSERT_EQ(seen.size(), before + 1) << c.args.back();
      EXPECT_EQ(seen.back().target, c.forwardedTo);
    }
  }
}

TEST_F(ProxyTest, ServerErrorsAndFailuresReachTheHost) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kCas, {403, {{"Content-Type", "application/json"}}, R"({"error":"forbidden"})"});
  unsigned short port = StartProxy(upstream.Server().URL());
  auto refused = Curl({Url(port, kCas)});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"forbidden"})");

  unsigned short closed = FreeLoopbackPort();
  unsigned short unreachable = StartProxy("https://127.0.0.1:" + std::to_string(closed));
  auto failed = Curl({Url(unreachable, kCas)});
  EXPECT_EQ(failed.status, 502u);
  EXPECT_THAT(failed.body, HasSubstr("dial tcp 127.0.0.1:" + std::to_string(closed)));
  EXPECT_EQ(failed.body.back(), '\n');
  EXPECT_TRUE(LogRecorder::Get().Contains("Forwarded request failed: "));

  // A head that came in whole with its body cut short is the response's failure, not the request's.
  auto broken = BodyFailure(upstream, port, false);
  EXPECT_EQ(broken.status, 400u) << broken.err;
  EXPECT_THAT(broken.body, HasSubstr("read response body: "));
  EXPECT_EQ(broken.body.back(), '\n');
  EXPECT_TRUE(LogRecorder::Get().Contains("Forwarded response failed: "));
}

TEST_F(ProxyTest, EmptyCredentialsStillMakeTheHeader) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kCas, {200, {}, "ok"});
  unsigned short port = StartProxy(upstream.Server().URL(), "", "", "");
  EXPECT_EQ(Curl({Url(port, kCas)}).status, 200u);
  ASSERT_EQ(upstream.Seen().size(), 1u);
  EXPECT_EQ(upstream.Seen()[0].Header("X-Morvane-Zirovize-Authorization"), "Basic Og==");
}

TEST_F(ProxyTest, TokenBodiesStayOutOfTheLog) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kToken, {200, {}, "token"});
  upstream.Serve(kDeploy, {200, {}, "deployed"});
  unsigned short port = StartProxy(upstream.Server().URL());
  EXPECT_EQ(Curl({"--data-binary", "password=hunter2", Url(port, kToken)}).status, 200u);
  EXPECT_EQ(Curl({"--data-binary", "host=visible", Url(port, kDeploy)}).status, 200u);
  EXPECT_TRUE(LogRecorder::Get().WaitFor("Forwarded request POST " + upstream.Server().URL(kDeploy)));
  EXPECT_FALSE(LogRecorder::Get().Contains("hunter2"));
  EXPECT_TRUE(LogRecorder::Get().Contains("host=visible"));
}

TEST_F(ProxyTest, BodiesOverTheLimitAreRefused) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kDeploy, {200, {}, "deployed"});
  unsigned short port = StartProxy(upstream.Server().URL());
  std::string big = WriteFile("big.json", std::string((1u << 20) + 1, 'x'));
  std::string most = WriteFile("most.json", std::string(1u << 20, 'x'));
  for (const char* version : {"--http1.1", "--http2"}) {
    auto result = Curl({version, "--data-binary", "@" + big, Url(port, kDeploy)});
    EXPECT_EQ(result.status, 413u) << version << result.err;
    EXPECT_THAT(result.body, HasSubstr("larger than 1 MiB")) << version;
  }
  EXPECT_THAT(upstream.Seen(), IsEmpty());
  for (const char* version : {"--http1.1", "--http2"}) {
    EXPECT_EQ(Curl({version, "--data-binary", "@" + most, Url(port, kDeploy)}).status, 200u) << version;
  }
}

// A field as long as the forwarding can carry goes on; one byte more is refused 431 by the
// listener, over either protocol (HTTP/2 as raw frames: clients built on nghttp2 send no head of
// more than 64 KiB), and the proxy goes on serving.
TEST_F(ProxyTest, FieldsPastWhatTheForwardingCarriesAre431) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kCas, {200, {}, "ok"});
  unsigned short port = StartProxy(upstream.Server().URL());
  struct Case {
    std::size_t valueBytes;
    std::string answer;
  };
  const std::vector<Case> cases = {{65533, "ok"}, {65534, "request header too large\n"}};
  for (const auto& c : cases) {
    std::size_t before = upstream.Seen().size();
    auto h1 = Curl({"--http1.1", "-H", "X-Big: " + std::string(c.valueBytes, 'a'), Url(port, kCas)}, 15s);
    EXPECT_EQ(h1.body, c.answer) << c.valueBytes << h1.err;
    h2peer::Peer host(port);
    auto field = h2peer::Field("x-big", std::string(c.valueBytes, 'a'));
    host.Send(h2peer::Preface() + h2peer::HeaderFrames(1, h2peer::RequestBlock(kCas, "GET", field), h2peer::kEndStream));
    EXPECT_EQ(host.AnswerBody(1, 15s), c.answer) << c.valueBytes;
    auto seen = upstream.Seen();
    ASSERT_EQ(seen.size(), before + (c.answer == "ok" ? 2 : 0)) << c.valueBytes;
    for (std::size_t i = before; i < seen.size(); ++i) EXPECT_EQ(seen[i].Header("X-Big").size(), c.valueBytes);
  }
  EXPECT_EQ(Curl({"--http2", Url(port, kCas)}).status, 200u);
}

// A host that resets its HTTP/2 stream while the server has not answered: the forwarding stops
// and gives up its connection to the server at once, not at the forwarding's time limit.
TEST_F(ProxyTest, AResetStreamEndsItsForwarding) {
  Upstream upstream(ServerCertificate(ca_));
  testca::TestResponse hang;
  hang.hang = true;
  upstream.Serve(kCas, hang);
  upstream.Serve(kPrincipals, {200, {}, "script"});
  unsigned short port = StartProxy(upstream.Server().URL(), "[tls]\nmax_conns_per_host = 1\n");
  h2peer::Peer host(port);
  host.Send(h2peer::Preface() + h2peer::Frame(h2peer::kHeaders, h2peer::kEndHeaders | h2peer::kEndStream, 1,
                                              h2peer::RequestBlock(kCas)));
  for (int i = 0; i < 50 && upstream.Seen().empty(); ++i) host.Read(100ms);
  ASSERT_EQ(upstream.Seen().size(), 1u);
  host.Send(h2peer::Frame(h2peer::kRstStream, 0, 1, h2peer::U32(0x8)));
  // The only connection to the server is free again.
  auto next = Curl({"--http2", Url(port, kPrincipals)}, 15s);
  EXPECT_EQ(next.status, 200u) << next.err;
  EXPECT_EQ(next.body, "script");
}

TEST_F(ProxyTest, RedirectsElsewhereLoseTheCredentials) {
  Upstream elsewhere(ServerCertificate(ca_));
  elsewhere.Serve(kCas, {200, {}, "elsewhere"});
  Upstream upstream(ServerCertificate(ca_));
  // The same port under another name is another host.
  upstream.Serve(kCas, {307, {{"Location", elsewhere.Server().NamedURL(kCas)}}, ""});
  upstream.Serve(kDeploy, {307, {{"Location", "http://127.0.0.1:1/"}}, ""});
  unsigned short port = StartProxy(upstream.Server().URL());
  auto moved = Curl({"-H", "Authorization: Bearer t", Url(port, kCas)});
  EXPECT_EQ(moved.status, 200u) << moved.err;
  EXPECT_EQ(moved.body, "elsewhere");
  ASSERT_EQ(elsewhere.Seen().size(), 1u);
  EXPECT_EQ(elsewhere.Seen()[0].Header("X-Morvane-Zirovize-Authorization"), "");
  EXPECT_EQ(elsewhere.Seen()[0].Header("Authorization"), "");
  auto plain = Curl({"--data-binary", "{}", Url(port, kDeploy)});
  EXPECT_EQ(plain.status, 502u);
  EXPECT_THAT(plain.body, HasSubstr("refusing a redirect from https to http"));
}

TEST_F(ProxyTest, ReusesUpstreamConnectionsWithinTheLimit) {
  Upstream upstream(ServerCertificate(ca_));
  upstream.Serve(kCas, {200, {}, R"({"ok":true})"});
  unsigned short port = StartProxy(upstream.Server().URL(), "[tls]\nmax_conns_per_host = 2\n");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl({Url(port, kCas)}).status, 200u);
  EXPECT_EQ(upstream.Server().Connections(), 1);
  auto load = testsupport::RunProcess({"/usr/bin/h2load", "-n", "400", "-c", "4", "-m", "16", Url(port, kCas)},
                                      testsupport::ClientEnvironment(), 60s);
  EXPECT_THAT(load.out, HasSubstr("400 succeeded, 0 failed, 0 errored")) << load.out << load.err;
  EXPECT_LE(upstream.Server().MostOpenConnections(), 2);
  EXPECT_LE(upstream.Server().Connections(), 2);
}

TEST_F(ProxyTest, ASlowServerHoldsUpOnlyItsOwnRequests) {
  Upstream upstream(ServerCertificate(ca_));
  testca::TestResponse hang;
  hang.hang = true;
  upstream.Serve(kDeploy, hang);
  upstream.Serve(kCas, {200, {}, "quick"});
  configtest::LoadConfig("");
  net::HttpsClientOptions options;
  options.Roots = net::TrustPool::FromPEM(ca_.PEM());
  options.Timeout = 3s;
  options.MaxConnsPerHost = 4;
  auto [client, clientErr] = net::HttpsClient::New(options);
  ASSERT_FALSE(clientErr);
  auto server = std::make_shared<const deployproxy::DeployServer>(
      deployproxy::DeployServerParams{"", "", "", upstream.Server().URL(), ca_.PEM(), "id", "secret"}, client);
  unsigned short port = FreeLoopbackPort();
  auto stopped = Start("127.0.0.1:" + std::to_string(port), WriteCertificate(ServerCertificate(ca_)),
                       [server](httpserver::Request request) { return server->Route(std::move(request)); });
  ASSERT_TRUE(WaitAccepting(port, stopped));
  auto slow = std::async(std::launch::async, [&] { return Curl({"--data-binary", "{}", Url(port, kDeploy)}); });
  for (int i = 0; i < 3; ++i) {
    auto quick = Curl({"--http2", Url(port, kCas)});
    EXPECT_EQ(quick.body, "quick");
  }
  auto timedOut = slow.get();
  EXPECT_EQ(timedOut.status, 502u);
  EXPECT_THAT(timedOut.body, HasSubstr("request timed out after 3s"));

  // Out of time with the answer's head in: the response failed, not the request.
  auto stalled = BodyFailure(upstream, port, true);
  EXPECT_EQ(stalled.status, 400u) << stalled.err;
  EXPECT_THAT(stalled.body, HasSubstr("read response body: request timed out after 3s\n"));
  EXPECT_TRUE(LogRecorder::Get().Contains("Forwarded response failed: "));
  EXPECT_FALSE(LogRecorder::Get().Contains("Forwarded request failed: Get"));
}

}  // namespace
