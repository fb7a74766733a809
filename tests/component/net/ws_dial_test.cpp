#include "net/ws_dial.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>

#include "support/connect_proxy.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"

namespace {

using namespace std::chrono_literals;
using devserver::DevServer;
using devserver::RunSync;
using net::HttpCookie;
using net::HttpHeader;
using net::WsDialer;
using net::WsDialSettings;
using Clock = std::chrono::steady_clock;

const char* const kProxyVariables[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"};

// Starts each test without proxy variables and puts the outside ones back afterwards.
class WsDialTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kProxyVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kProxyVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  static std::shared_ptr<WsDialer> Dialer(WsDialSettings settings) {
    auto [dialer, err] = WsDialer::New(std::move(settings));
    EXPECT_FALSE(err) << err.Message();
    return dialer;
  }

  static errors::Result<net::WsConnection> Dial(const WsDialer& dialer, const std::string& url,
                                                std::vector<HttpHeader> headers = {}) {
    return RunSync(dialer.DialWebSocket(url, std::move(headers)));
  }

  DevServer server;

 private:
  std::map<std::string, std::string> saved_;
};

TEST_F(WsDialTest, SendsTheCookieHeaderAndReturnsTheResponseCookies) {
  server.SetResponseCookies({"SESSION=fresh; Path=/; Secure; HttpOnly", "lb=\"node-2\"", "bad cookie=x"});
  auto dialer = Dialer({.trustAnchorPem = server.CaPem()});
  auto [connection, err] = Dial(*dialer, server.Url("/extender/conn%2F1"), {{"Cookie", "SESSION=old"}});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(connection.ws);
  ASSERT_EQ(connection.cookies.size(), 2u);
  EXPECT_EQ(connection.cookies[0].Name, "SESSION");
  EXPECT_EQ(connection.cookies[0].Value, "fresh");
  EXPECT_EQ(connection.cookies[1].Name, "lb");
  EXPECT_EQ(connection.cookies[1].Value, "node-2");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/extender/conn%2F1");
  EXPECT_EQ(requests[0].Header("Cookie"), "SESSION=old");
  EXPECT_EQ(requests[0].Header("Host"), "localhost:" + std::to_string(server.Port()));
}

TEST_F(WsDialTest, VerifiesTheServerUnlessInsecure) {
  testca::TestCA otherCa("/CN=Other CA", [] {
    testca::CertSpec spec;
    spec.key = testca::NewEcKey();
    return spec;
  }());
  DevServer wrongName({.certNames = {"wrong.test"}});
  DevServer untrusted({.ca = &otherCa});

  auto strict = Dialer({.trustAnchorPem = server.CaPem()});
  auto [byIp, ipErr] = Dial(*strict, "wss://127.0.0.1:" + std::to_string(server.Port()) + "/");
  EXPECT_FALSE(ipErr) << ipErr.Message();

  auto nameErr = Dial(*strict, wrongName.Url()).err;
  EXPECT_NE(nameErr.Message().find("certificate verify failed: hostname mismatch"), std::string::npos)
      << nameErr.Message();
  auto caErr = Dial(*strict, untrusted.Url()).err;
  EXPECT_NE(caErr.Message().find("certificate verify failed: unable to get local issuer certificate"),
            std::string::npos)
      << caErr.Message();
  EXPECT_TRUE(wrongName.Requests().empty());
  EXPECT_TRUE(untrusted.Requests().empty());

  auto insecure = Dialer({.trustAnchorPem = "", .insecure = true});
  EXPECT_FALSE(Dial(*insecure, wrongName.Url()).err);
  EXPECT_FALSE(Dial(*insecure, untrusted.Url()).err);
}

TEST_F(WsDialTest, RefusesSettingsAndUrlsItCannotUse) {
  EXPECT_EQ(WsDialer::New({.trustAnchorPem = "no certificate here"}).err.Message(),
            "no certificate in the trust anchor text");
  auto dialer = Dialer({.trustAnchorPem = server.CaPem()});
  EXPECT_EQ(Dial(*dialer, "https://localhost/x").err.Message(), "unsupported WebSocket URL scheme \"https\"");
  EXPECT_EQ(Dial(*dialer, server.Url(), {{"Cookie", "a=b\r\nX-Injected: 1"}}).err.Message(),
            "invalid header field value for \"Cookie\"");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(WsDialTest, TunnelsThroughTheProxyOfTheEnvironment) {
  struct Case {
    const char* variable;
    std::string credentials;
    std::string authorization;
  };
  const Case cases[] = {
      {"HTTPS_PROXY", "", ""},
      {"https_proxy", "agent:s%40cret@", "Basic YWdlbnQ6c0BjcmV0"},
      {"HTTP_PROXY", "", ""},
      {"http_proxy", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    devserver::ConnectProxy proxy;
    setenv(c.variable, ("http://" + c.credentials + "127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    auto dialer = Dialer({.trustAnchorPem = server.CaPem()});
    auto [connection, err] = Dial(*dialer, server.Url("/via-proxy"));
    unsetenv(c.variable);
    ASSERT_FALSE(err) << err.Message();
    std::string target = "localhost:" + std::to_string(server.Port());
    EXPECT_EQ(proxy.RequestLines(), std::vector<std::string>{"CONNECT " + target + " HTTP/1.1"});
    EXPECT_EQ(proxy.Authorizations(), std::vector<std::string>{c.authorization});
  }
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST_F(WsDialTest, ProxyThatRefusesGivesItsStatus) {
  devserver::ConnectProxy proxy;
  proxy.Refuse("403 Forbidden");
  setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  auto dialer = Dialer({.trustAnchorPem = server.CaPem()});
  auto err = Dial(*dialer, server.Url()).err;
  std::string expected = "proxy 127.0.0.1:" + std::to_string(proxy.Port()) + " refused CONNECT to localhost:" +
                         std::to_string(server.Port()) + ": 403 Forbidden";
  EXPECT_EQ(err.Message(), expected);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(WsDialTest, NoProxyGoesDirect) {
  devserver::ConnectProxy proxy;
  setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
  setenv("no_proxy", "example.com, .localhost", 1);
  auto dialer = Dialer({.trustAnchorPem = server.CaPem()});
  EXPECT_FALSE(Dial(*dialer, server.Url()).err);
  EXPECT_TRUE(proxy.RequestLines().empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WsDialTest, HandshakeLimitCoversAServerThatNeverSpeaksTls) {
  // A listening socket that is never accepted: the kernel completes TCP, nobody answers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string url = "wss://localhost:" + std::to_string(ntohs(address.sin_port)) + "/";

  auto dialer = Dialer({.trustAnchorPem = server.CaPem(), .handshakeTimeout = 300ms});
  auto start = Clock::now();
  auto err = Dial(*dialer, url).err;
  auto elapsed = Clock::now() - start;
  close(fd);
  EXPECT_EQ(err.Message(), "WebSocket handshake with localhost:" + std::to_string(ntohs(address.sin_port)) +
                               " timed out after 300ms");
  EXPECT_GE(elapsed, 250ms);
  EXPECT_LT(elapsed, 3s);
}

TEST_F(WsDialTest, LaterConnectionsResumeTheTlsSession) {
  auto resumed = [&](const WsDialer& dialer) {
    auto [connection, err] = Dial(dialer, server.Url());
    EXPECT_FALSE(err) << err.Message();
    return connection.ws && SSL_session_reused(connection.ws->next_layer().native_handle()) == 1;
  };
  auto caching = Dialer({.trustAnchorPem = server.CaPem()});
  EXPECT_FALSE(resumed(*caching));
  EXPECT_TRUE(resumed(*caching));
  EXPECT_TRUE(resumed(*caching));

  auto plain = Dialer({.trustAnchorPem = server.CaPem(), .resumeSessions = false});
  EXPECT_FALSE(resumed(*plain));
  EXPECT_FALSE(resumed(*plain));
}

}  // namespace
