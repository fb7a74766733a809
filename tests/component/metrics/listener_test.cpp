/*
 * Component tests for the metrics HTTP listener, run over real loopback sockets. The fixture
 * starts the listener on a system-chosen port and runs its io_context on a background thread.
 * Tests set counters and health state through the shared Registry, then use the test-support
 * helpers either to make whole HTTP calls or to send raw bytes. They check status codes and
 * headers per route, that bad or stalled requests end only their own connection, that connections
 * past the cap are dropped unanswered, and that a bind failure comes back as a readable error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "metrics/listener.hpp"
#include "metrics/registry.hpp"
#include "support/http_exchange.hpp"
#include "support/metrics_text.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// Port 0 lets the system pick a free port; Start returns the endpoint actually bound, so tests
// never depend on a fixed port.
const tcp::endpoint kAnyLoopbackPort(asio::ip::address_v4::loopback(), 0);

// A listener on its own io thread, on a free loopback port.
class Listener : public testing::Test {
 protected:
  // Stopping io makes run return so the join can finish; the work guard alone would keep run going
  // forever. The thread is gone before io and registry are destroyed.
  ~Listener() override {
    io.stop();
    thread.join();
  }

  tcp::endpoint Start(metrics::ListenerLimits limits) {
    auto [endpoint, err] = metrics::StartListener(io.get_executor(), kAnyLoopbackPort, registry, limits);
    EXPECT_FALSE(err) << err.Message();
    return endpoint;
  }

  // Whether the listener answers a plain request again, within a few seconds.
  bool Serves(const tcp::endpoint& at) {
    // 50 tries 100ms apart give about five seconds. Any nonzero status counts as serving, so even
    // a 503 from an unhealthy /healthz proves the listener still answers.
    for (int i = 0; i < 50; ++i) {
      if (testsupport::HttpCall(at, "GET", "/healthz").status != 0) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  metrics::Registry registry;
  asio::io_context io;
  // The guard keeps run from returning while no work is queued, before Start has posted anything.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared last so the thread starts only after io and the guard exist.
  std::thread thread{[this] { io.run(); }};
};

TEST_F(Listener, AnswersOverHttpWithOneRequestPerConnection) {
  auto at = Start({});
  registry.CountDial();

  auto scrape = testsupport::HttpCall(at, "GET", "/metrics");
  ASSERT_EQ(scrape.status, 200u) << scrape.error;
  EXPECT_EQ(scrape.Header(http::field::content_type), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(scrape.Header(http::field::connection), "close");
  auto scraped = testsupport::ParseMetricsText(scrape.body);
  EXPECT_THAT(scraped.errors, IsEmpty()) << scrape.body;
  EXPECT_EQ(scraped.Value("morvane_dials_total"), 1);

  auto head = testsupport::HttpCall(at, "HEAD", "/metrics");
  ASSERT_EQ(head.status, 200u) << head.error;
  // HEAD must report the same length as the GET body while sending no body.
  EXPECT_EQ(head.Header(http::field::content_length), std::to_string(scrape.body.size()));
  EXPECT_EQ(head.body, "");

  // Before any SetControlConnection call, /healthz answers 503 with a reason.
  auto notYet = testsupport::HttpCall(at, "GET", "/healthz");
  EXPECT_EQ(notYet.status, 503u) << notYet.error;
  EXPECT_EQ(notYet.body, "no control connection has been made yet\n");
  registry.SetControlConnection("extender-service", "1", true);
  auto healthy = testsupport::HttpCall(at, "GET", "/healthz");
  EXPECT_EQ(healthy.status, 200u) << healthy.error;
  EXPECT_EQ(healthy.body, "ok\n");

  auto post = testsupport::HttpCall(at, "POST", "/metrics");
  EXPECT_EQ(post.status, 405u) << post.error;
  EXPECT_EQ(post.Header(http::field::allow), "GET, HEAD");
  EXPECT_EQ(testsupport::HttpCall(at, "GET", "/favicon.ico").status, 404u);
}

TEST_F(Listener, BadOrStalledRequestsEndTheirConnectionOnly) {
  // A short header timeout keeps the stalled cases quick, well inside RawExchange's 5s limit.
  auto at = Start({.headerTimeout = 300ms});
  const std::string longField = "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(20000, 'a') + "\r\n\r\n";
  struct Case {
    std::string name, bytes;
    std::string firstLine;  // empty: closed without an answer
  };
  const std::vector<Case> cases = {
      {"not HTTP", "hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"NUL bytes", std::string(64, '\0'), "HTTP/1.1 400 Bad Request"},
      {"header field too long", longField, "HTTP/1.1 431 Request Header Fields Too Large"},
      {"request line too long", "GET /" + std::string(10000, 'm') + " HTTP/1.1\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unbounded header", "GET /metrics HTTP/1.1\r\n" + std::string(100000, 'x'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"a body", "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 400 Bad Request"},
      {"chunked body", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"field without colon", "GET /metrics HTTP/1.1\r\nHost a\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"unknown version", "GET /metrics HTTP/7.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"nothing sent", "", ""},
      {"head never finished", "GET /metrics HTTP/1.1\r\nHost: a\r\n", ""},
  };
  // After each bad case the listener must still answer, which shows the failure ended that
  // connection only.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = testsupport::RawExchange(at, c.bytes, 5s);
    EXPECT_FALSE(answer.timedOut) << "the connection stayed open";
    // Only the status line is compared. When nothing came back, find returns npos and substr
    // yields the whole empty string, which matches an empty firstLine.
    EXPECT_EQ(answer.bytes.substr(0, answer.bytes.find("\r\n")), c.firstLine) << answer.end.message();
    EXPECT_TRUE(Serves(at));
  }
}

TEST_F(Listener, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // The long header timeout means the idle sockets are not dropped during the test, so only the
  // cap of 3 can explain the refusal.
  auto at = Start({.headerTimeout = 20s, .connections = 3});
  std::vector<tcp::socket> idle;
  asio::io_context clientIo;
  for (int i = 0; i < 3; ++i) idle.emplace_back(clientIo).connect(at);

  // A fourth connection must be closed at once, with no bytes written and no timeout.
  auto refused = testsupport::RawExchange(at, "GET /healthz HTTP/1.1\r\n\r\n", 5s);
  EXPECT_FALSE(refused.timedOut);
  EXPECT_EQ(refused.bytes, "");

  // Closing the idle sockets frees their places under the cap.
  idle.clear();
  EXPECT_TRUE(Serves(at)) << "the listener takes connections again once the idle ones are gone";
}

TEST_F(Listener, APortInUseIsReported) {
  asio::io_context other;
  // holder is already listening on a free port, so binding the same endpoint must fail; the
  // message names the endpoint and the system error.
  tcp::acceptor holder(other, kAnyLoopbackPort);
  auto taken = holder.local_endpoint();
  auto [endpoint, err] = metrics::StartListener(io.get_executor(), taken, registry);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen on 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use");
}

}  // namespace
