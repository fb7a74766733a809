#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/https_request.hpp"
#include "net/runtime.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/certs/test_ca.hpp"
#include "support/private_hosts.hpp"

namespace {

using namespace std::chrono_literals;
using testca::TestResponse;
using testing::HasSubstr;

testca::CertSpec ServerSpec(const std::string& name, std::vector<std::string> ips = {}) {
  testca::CertSpec spec;
  spec.subject = "/CN=" + name;
  spec.dnsNames = {name};
  spec.ipAddresses = std::move(ips);
  return spec;
}

net::HttpsClientOptions Options(std::string_view rootsPEM, std::chrono::milliseconds timeout = 10s) {
  net::HttpsClientOptions options;
  options.Roots = net::TrustPool::FromPEM(rootsPEM);
  options.Timeout = timeout;
  return options;
}

TestResponse Hang() {
  TestResponse r;
  r.hang = true;
  return r;
}

struct Fixture {
  testca::TestCA ca;
  testca::Issued serverCert = ca.Issue(ServerSpec("localhost", {"127.0.0.1"}));
};

const Fixture& Shared() {
  static const Fixture f;
  return f;
}

const Fixture& Shared();

std::shared_ptr<net::HttpsClient> Client(net::HttpsClientOptions options) {
  auto [client, err] = net::HttpsClient::New(std::move(options));
  EXPECT_FALSE(err);
  return client;
}

errors::Result<net::HttpsResponse> Do(const net::HttpsClient& client, net::HttpsRequest request) {
  net::StartIoThreads();
  return boost::asio::co_spawn(net::Io(), client.Do(std::move(request)), boost::asio::use_future).get();
}

errors::Result<net::HttpsResponse> Get(const net::HttpsClient& client, std::string url) {
  return Do(client, {"GET", std::move(url), {}, {}});
}

class HttpsRequestTest : public testing::Test {
 protected:
  testca::HttpsTestServer server{Shared().serverCert.PEM(), Shared().serverCert.KeyPEM()};
};

TEST_F(HttpsRequestTest, StatusHeadersBodyAndCookies) {
  server.Serve("/status", {201,
                           {{"X-Test", "one"},
                            {"Set-Cookie", "LB=abc; Path=/; HttpOnly"},
                            {"Set-Cookie", "Q=\"quoted\""},
                            {"Set-Cookie", "bad name=x"},
                            {"Set-Cookie", "novalue"},
                            {"Set-Cookie", " S = v w ; Secure"}},
                           "hello"});
  auto [res, err] = Get(*Client(Options(Shared().ca.PEM())), server.NamedURL("/status?x=1"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.StatusCode, 201u);
  EXPECT_EQ(res.Status, "201 Created");
  EXPECT_EQ(res.Body, "hello");
  EXPECT_EQ(res.Header("x-test"), "one");
  ASSERT_EQ(res.Cookies.size(), 3u);
  EXPECT_EQ(res.Cookies[0].Name, "LB");
  EXPECT_EQ(res.Cookies[0].Value, "abc");
  EXPECT_EQ(res.Cookies[1].Value, "quoted");
  EXPECT_EQ(res.Cookies[2].Name, "S");
  EXPECT_EQ(res.Cookies[2].Value, "v w");
}

TEST_F(HttpsRequestTest, InterimAnswersAreSkippedForTheAnswer) {
  auto options = Options(Shared().ca.PEM());
  options.MaxConnsPerHost = 1;
  auto client = Client(options);
  for (const std::vector<unsigned>& interim : {std::vector<unsigned>{103}, {100}, {100, 102, 103}}) {
    SCOPED_TRACE(testing::PrintToString(interim));
    TestResponse answer{201, {{"X-Final", "yes"}}, "final"};
    answer.interim = interim;
    server.Serve("/hints", answer);
    auto [res, err] = Get(*client, server.URL("/hints"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(res.StatusCode, 201u);
    EXPECT_EQ(res.Body, "final");
    EXPECT_EQ(res.Header("X-Final"), "yes");
    EXPECT_EQ(res.Header("Link"), "");
  }
  // Nothing of the interim answers is left on the connection to spoil the next request.
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(HttpsRequestTest, MethodHeadersAndBodyReachTheServer) {
  testca::TestRequest seen;
  server.Handle("/post", [&](const testca::TestRequest& r) {
    seen = r;
    return TestResponse{200, {}, "ok"};
  });
  auto [res, err] = Do(*Client(Options(Shared().ca.PEM())), {"POST", server.URL("/post"), {{"X-Auth", "token"}}, "payload"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Header("X-Auth"), "token");
  EXPECT_EQ(seen.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_EQ(seen.body, "payload");
}

TEST_F(HttpsRequestTest, HeaderValuesCannotInjectLines) {
  auto [res, err] = Do(*Client(Options(Shared().ca.PEM())), {"GET", server.URL("/x"), {{"X-A", "v\r\nX-B: w"}}, {}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("invalid header field value"));
  EXPECT_EQ(server.Hits("/x"), 0);
}

TEST(HttpsVerification, WrongHostNameUntrustedAndInsecure) {
  const auto& f = Shared();
  auto other = f.ca.Issue(ServerSpec("wrong.example"));
  testca::HttpsTestServer wrongName(other.PEM(), other.KeyPEM());
  wrongName.Serve("/", {200, {}, "x"});

  auto [res, err] = Get(*Client(Options(Shared().ca.PEM())), wrongName.NamedURL("/"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("certificate verify failed"));
  EXPECT_TRUE(Get(*Client(Options(Shared().ca.PEM())), wrongName.URL("/")).err);

  testca::TestCA stranger("/CN=Stranger CA");
  auto [untrusted, uerr] = Get(*Client(Options(stranger.PEM())), wrongName.NamedURL("/"));
  EXPECT_TRUE(uerr);

  auto insecureOptions = Options(stranger.PEM());
  insecureOptions.InsecureSkipVerify = true;
  auto [insecure, ierr] = Get(*Client(insecureOptions), wrongName.NamedURL("/"));
  ASSERT_FALSE(ierr) << ierr.Message();
  EXPECT_EQ(insecure.Body, "x");
}

TEST(HttpsVerification, EmptyPoolTrustsNothing) {
  testca::HttpsTestServer server(Shared().serverCert.PEM(), Shared().serverCert.KeyPEM());
  server.Serve("/", {200, {}, "x"});
  auto pool = net::TrustPool::FromPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_TRUE(pool.Empty());
  net::HttpsClientOptions options;
  options.Roots = pool;
  auto [client, err] = net::HttpsClient::New(options);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Get(*client, server.NamedURL("/")).err);
}

TEST(HttpsPlain, HttpWorksAndTlsServerRefusesPlainRequests) {
  testca::HttpsTestServer plain("", "");
  plain.Serve("/crl", {200, {}, "list"});
  auto [res, err] = Get(*Client(Options(Shared().ca.PEM())), plain.URL("/crl"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Body, "list");

  testca::HttpsTestServer tls(Shared().serverCert.PEM(), Shared().serverCert.KeyPEM());
  std::string url = tls.URL("/crl");
  EXPECT_TRUE(Get(*Client(Options(Shared().ca.PEM())), "http" + url.substr(5)).err);
  EXPECT_THAT(Get(*Client(Options(Shared().ca.PEM())), "ftp://127.0.0.1/x").err.Message(), HasSubstr("unsupported protocol scheme"));
}

// A chain /r/n -> /r/n-1 -> ... -> /r/0 -> /final.
void Chain(testca::HttpsTestServer& server, int n) {
  server.Serve("/final", {200, {}, "end"});
  for (int i = 0; i <= n; ++i) {
    std::string next = i == 0 ? "/final" : "/r/" + std::to_string(i - 1);
    server.Serve("/r/" + std::to_string(i), {302, {{"Location", next}}, ""});
  }
}

TEST_F(HttpsRequestTest, RedirectsAreFollowedUpToTen) {
  Chain(server, 12);
  auto [ten, err] = Get(*Client(Options(Shared().ca.PEM())), server.NamedURL("/r/9"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ten.Body, "end");
  EXPECT_EQ(ten.URL, server.NamedURL("/final"));

  auto [eleven, err11] = Get(*Client(Options(Shared().ca.PEM())), server.NamedURL("/r/10"));
  ASSERT_TRUE(err11);
  EXPECT_THAT(err11.Message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(server.Hits("/final"), 1);
}

TEST_F(HttpsRequestTest, UnlimitedRedirectsAreReportedOneByOne) {
  Chain(server, 14);
  std::vector<size_t> viaSizes;
  auto options = Options(Shared().ca.PEM());
  options.OnRedirect = [&](const net::HttpsRequest& next, const std::vector<std::string>& via) {
    EXPECT_EQ(next.Method, "GET");
    viaSizes.push_back(via.size());
  };
  auto client = Client(options);
  auto [res, err] = Get(*client, server.NamedURL("/r/14"));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(res.Body, "end");
  ASSERT_EQ(viaSizes.size(), 15u);
  EXPECT_EQ(viaSizes.back(), 15u);
}

TEST_F(HttpsRequestTest, RedirectMethodsBodiesAndCredentials) {
  std::vector<testca::TestRequest> seen;
  std::mutex m;
  server.Handle("/target", [&](const testca::TestRequest& r) {
    std::lock_guard lock(m);
    seen.push_back(r);
    return TestResponse{200, {}, "done"};
  });
  server.Serve("/see-other", {303, {{"Location", "/target"}}, ""});
  server.Serve("/temporary", {307, {{"Location", "/target"}}, ""});
  // localhost -> 127.0.0.1 is another host: credentials stay behind.
  server.Serve("/elsewhere", {302, {{"Location", server.URL("/target")}}, ""});

  std::vector<net::HttpHeader> headers{{"Authorization", "secret"}, {"Cookie", "a=b"}, {"X-Other", "kept"}};
  ASSERT_FALSE(Do(*Client(Options(Shared().ca.PEM())), {"POST", server.NamedURL("/see-other"), headers, "body"}).err);
  ASSERT_FALSE(Do(*Client(Options(Shared().ca.PEM())), {"POST", server.NamedURL("/temporary"), headers, "body"}).err);
  ASSERT_FALSE(Do(*Client(Options(Shared().ca.PEM())), {"GET", server.NamedURL("/elsewhere"), headers, ""}).err);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].Header("Authorization"), "secret");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "body");
  EXPECT_EQ(seen[2].Header("Authorization"), "");
  EXPECT_EQ(seen[2].Header("Cookie"), "");
  EXPECT_EQ(seen[2].Header("X-Other"), "kept");
}

// The names resolve through the test program's private /etc/hosts.
TEST(HttpsRedirectDomains, CredentialsFollowOnlyIntoTheSameHostOrItsSubdomains) {
  ASSERT_TRUE(HasPrivateHosts()) << "needs the rights for a private /etc/hosts";
  auto spec = ServerSpec("example.test");
  spec.dnsNames = {"example.test", "sub.example.test", "badexample.test"};
  auto cert = Shared().ca.Issue(spec);
  std::vector<testca::TestRequest> seen;
  std::mutex m;
  testca::HttpsTestServer server(cert.PEM(), cert.KeyPEM());
  auto at = [&server](const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(server.Port()) + path;
  };
  server.Handle("/target", [&](const testca::TestRequest& r) {
    std::lock_guard lock(m);
    seen.push_back(r);
    return TestResponse{200, {}, "done"};
  });
  struct Case {
    std::string from, to;
    bool keeps;
  };
  const std::vector<Case> cases = {
      {"example.test", "sub.example.test", true},
      {"example.test", "EXAMPLE.test", true},
      {"example.test", "badexample.test", false},
      {"sub.example.test", "example.test", false},
  };
  auto options = Options(Shared().ca.PEM());
  options.SensitiveHeaders = {"X-Agent-Credential"};
  auto client = Client(options);
  const std::vector<net::HttpHeader> headers{
      {"Authorization", "secret"}, {"Cookie", "a=b"}, {"X-Agent-Credential", "agent"}, {"X-Other", "kept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    server.Serve("/moved", {302, {{"Location", at(c.to, "/target")}}, ""});
    auto [res, err] = Do(*client, {"GET", at(c.from, "/moved"), headers, ""});
    ASSERT_FALSE(err) << err.Message();
    std::lock_guard lock(m);
    ASSERT_FALSE(seen.empty());
    const auto& reached = seen.back();
    EXPECT_EQ(reached.Header("Authorization"), c.keeps ? "secret" : "");
    EXPECT_EQ(reached.Header("Cookie"), c.keeps ? "a=b" : "");
    EXPECT_EQ(reached.Header("X-Agent-Credential"), c.keeps ? "agent" : "");
    EXPECT_EQ(reached.Header("X-Other"), "kept");
    seen.clear();
  }
}

TEST_F(HttpsRequestTest, RedirectFromHttpsToPlainHttpIsRefused) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor plain(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  std::string plainURL = "http://127.0.0.1:" + std::to_string(plain.local_endpoint().port()) + "/token";
  server.Serve("/downgrade", {302, {{"Location", plainURL}}, ""});

  std::vector<net::HttpHeader> headers{{"Authorization", "secret"}};
  auto [res, err] = Do(*Client(Options(Shared().ca.PEM())), {"GET", server.NamedURL("/downgrade"), headers, ""});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("refusing a redirect from https to http: " + plainURL));
  // Nothing went out in the clear.
  plain.non_blocking(true);
  boost::system::error_code ec;
  plain.accept(ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
}

TEST_F(HttpsRequestTest, OneTimeLimitForTheWholeRequest) {
  server.Serve("/hang", Hang());
  // Each hop is quick, but together they take longer than the limit.
  server.Handle("/slow", [](const testca::TestRequest&) {
    std::this_thread::sleep_for(300ms);
    return TestResponse{302, {{"Location", "/slow"}}, ""};
  });
  // Once the answer's head is in, running out of time fails its body; a redirect's head is not
  // the answer's.
  TestResponse stall{200, {{"Content-Type", "application/json"}}, R"({"roles":["deploy"]})"};
  stall.stallBody = true;
  server.Serve("/stall", stall);
  TestResponse stalledRedirect{302, {{"Location", "/slow"}}, "moved elsewhere"};
  stalledRedirect.stallBody = true;
  server.Serve("/stalled-redirect", stalledRedirect);
  struct Case {
    const char* path;
    bool bodyFailed;
  };
  auto client = Client(Options(Shared().ca.PEM(), 1s));
  for (auto c : {Case{"/hang", false}, Case{"/slow", false}, Case{"/stall", true}, Case{"/stalled-redirect", false}}) {
    auto start = std::chrono::steady_clock::now();
    auto [res, err] = Get(*client, server.NamedURL(c.path));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(err) << c.path;
    EXPECT_THAT(err.Message(), HasSubstr(c.bodyFailed ? ": read response body: request timed out after 1s"
                                                      : ": request timed out after 1s"));
    EXPECT_EQ(err.Is(net::ErrResponseBody()), c.bodyFailed) << c.path;
    EXPECT_LT(elapsed, 3s) << c.path;
  }
}

TEST(HttpsTimeLimit, ConnectionThatNeverCompletesTheHandshake) {
  // The kernel completes the connection, but nobody ever answers the TLS hello.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // Made first: the shared CA's key is generated on first use, which a sanitizer build makes slow.
  auto client = Client(Options(Shared().ca.PEM(), 500ms));
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = Get(*client, "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace

TEST_F(HttpsRequestTest, KeptConnectionsAreReusedAndCappedPerHost) {
  server.Handle("/kept", [](const testca::TestRequest&) {
    std::this_thread::sleep_for(20ms);
    return TestResponse{200, {}, "kept"};
  });
  auto options = Options(Shared().ca.PEM());
  options.MaxConnsPerHost = 2;
  auto client = Client(options);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(*client, server.NamedURL("/kept")).value.Body, "kept");
  EXPECT_EQ(server.Connections(), 1);

  std::vector<std::future<errors::Result<net::HttpsResponse>>> pending;
  for (int i = 0; i < 12; ++i) {
    net::HttpsRequest request{"GET", server.NamedURL("/kept"), {}, {}};
    pending.push_back(boost::asio::co_spawn(net::Io(), client->Do(std::move(request)), boost::asio::use_future));
  }
  for (auto& p : pending) EXPECT_EQ(p.get().value.Body, "kept");
  EXPECT_LE(server.Connections(), 2);
}
