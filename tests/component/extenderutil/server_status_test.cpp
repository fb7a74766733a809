/*
 * Tests extenderutil::ServerStatus, which fetches a status path over HTTPS and retries non-2xx
 * answers. Each StatusServer answers with a scripted list of codes and uses a certificate from one
 * shared loopback PKI. Check swaps the Pause hook for one that only records the requested seconds
 * and captures stderr, so tests finish at once but still show the backoff: 1, 2, 4, 8, then 16 for
 * every later pause. The cases cover attempt counts, transport failures that end the check without
 * a pause, skipped verification, refused input and a timeout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <mutex>

#include "extenderutil/server_status.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/certs/loopback_pki.hpp"
#include "support/certs/test_ca.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

const std::string kPath = "/extender-service/api/v1/status";

// Built once on first use. The servers' certificates and the trust anchors that For passes come
// from this one PKI, so they match.
const testca::LoopbackPki& Shared() {
  static const testca::LoopbackPki pki("/CN=Status CA");
  return pki;
}

// A status endpoint that answers with the given codes in turn, the last one for ever after.
class StatusServer {
 public:
  explicit StatusServer(std::vector<unsigned> codes) : codes_(std::move(codes)) {
    server_.Handle(kPath, [this](const testca::TestRequest&) {
      std::lock_guard lock(m_);
      testca::TestResponse response;
      // The index is clamped to the last code. With {503, 404, 299}, the third and every later
      // request get 299.
      response.status = codes_[std::min(served_++, codes_.size() - 1)];
      return response;
    });
  }
  std::string URL() const { return server_.URL(kPath); }
  int Hits() const { return server_.Hits(kPath); }

 private:
  testca::HttpsTestServer server_{Shared().server.PEM(), Shared().server.KeyPEM()};
  std::mutex m_;
  std::vector<unsigned> codes_;
  size_t served_ = 0;
};

// Runs the check with pauses that only note their length.
struct Checked {
  errors::Error err;
  std::vector<long> pauses;
  std::string log;
};

Checked Check(extenderutil::ServerStatusCheck check) {
  Checked out;
  // The hook returns at once, so the recorded count is its only trace. Capturing out by reference
  // is sound because get() below blocks until the check coroutine has finished.
  check.Pause = [&out](std::chrono::seconds d) -> boost::asio::awaitable<void> {
    out.pauses.push_back(d.count());
    co_return;
  };
  logging::SetShouldWeLogToStdout(true);
  testing::internal::CaptureStderr();
  net::StartIoThreads();
  // The check runs on the io threads, and get() blocks this thread until it yields its error.
  out.err = boost::asio::co_spawn(net::Io(), extenderutil::ServerStatus(std::move(check)), boost::asio::use_future).get();
  out.log = testing::internal::GetCapturedStderr();
  return out;
}

extenderutil::ServerStatusCheck For(const std::string& url) {
  // The fields are the URL, the trusted CA's PEM, a flag that skips verification when true, a 5 s
  // timeout, 10 attempts and an empty pause hook that Check fills in.
  return {url, Shared().ca.PEM(), false, 5s, 10, {}};
}

TEST(ServerStatus, RetriesNon2xxWithDoublingPausesUpTo16Seconds) {
  struct Case {
    std::vector<unsigned> codes;
    std::vector<long> pauses;
    int hits;
    bool reachable;
  };
  // Only 2xx codes count as reachable: 204 and 299 pass, while 300 fails like 503. With 10 failing
  // attempts there are 10 pauses and 10 hits, because a pause follows even the last failure.
  const std::vector<Case> cases = {
      {{200}, {}, 1, true},
      {{204}, {}, 1, true},
      {{503, 404, 299}, {1, 2}, 3, true},
      {{503}, {1, 2, 4, 8, 16, 16, 16, 16, 16, 16}, 10, false},
      {{300}, {1, 2, 4, 8, 16, 16, 16, 16, 16, 16}, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.codes));
    StatusServer server(c.codes);
    auto got = Check(For(server.URL()));
    EXPECT_EQ(got.pauses, c.pauses);
    EXPECT_EQ(server.Hits(), c.hits);
    if (c.reachable) {
      EXPECT_FALSE(got.err) << got.err.Message();
      EXPECT_THAT(got.log, HasSubstr("[INFO] Server '127.0.0.1' is reachable\n"));
    } else {
      EXPECT_EQ(got.err.Message(), "Server '127.0.0.1' is unreachable");
    }
    EXPECT_THAT(got.log, HasSubstr("[INFO] Verifying connectivity to server '127.0.0.1'\n"));
  }
}

TEST(ServerStatus, AttemptsAreCountedFromTheCheck) {
  StatusServer server({503});
  auto check = For(server.URL());
  check.Attempts = 3;
  auto got = Check(check);
  EXPECT_EQ(got.err.Message(), "Server '127.0.0.1' is unreachable");
  EXPECT_EQ(got.pauses, (std::vector<long>{1, 2, 4})) << "the last pause comes before giving up";
  EXPECT_EQ(server.Hits(), 3);
}

TEST(ServerStatus, TransportFailuresEndTheCheckAtOnce) {
  testca::HttpsTestServer plain("", "");  // answers TLS with plain HTTP
  testca::TestCA stranger("/CN=Stranger CA");
  StatusServer trusted({200});
  // The server is bound and then destroyed inside the lambda, so its port is closed by the time
  // the check connects to it.
  unsigned short closedPort = [] {
    testca::HttpsTestServer gone("", "");
    return gone.Port();
  }();

  struct Case {
    std::string name;
    extenderutil::ServerStatusCheck check;
  };
  std::vector<Case> cases = {
      {"refused", For("https://127.0.0.1:" + std::to_string(closedPort) + kPath)},
      {"not TLS", For(plain.URL(kPath).replace(0, 4, "https"))},
      {"untrusted", {trusted.URL(), stranger.PEM(), false, 5s, 10, {}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Check(c.check);
    EXPECT_THAT(got.err.Message(), StartsWith("Failed to verify server connectivity: "));
    // No pauses means transport errors are not retried the way non-2xx codes are.
    EXPECT_THAT(got.pauses, testing::IsEmpty());
  }
}

TEST(ServerStatus, SkipVerificationReachesAnUntrustedServer) {
  StatusServer server({200});
  testca::TestCA stranger("/CN=Stranger CA");
  auto got = Check({server.URL(), stranger.PEM(), true, 5s, 10, {}});
  EXPECT_FALSE(got.err) << got.err.Message();
}

TEST(ServerStatus, BadInputIsRefusedBeforeAnyRequest) {
  StatusServer server({200});
  auto noAnchors = Check({server.URL(), "not a certificate", false, 5s, 10, {}});
  EXPECT_EQ(noAnchors.err.Message(), "Failed to verify server connectivity: no trust anchors");

  // The unclosed bracket makes the URL unparsable. The check must refuse it before it logs
  // "Verifying" or sends anything.
  auto badURL = Check(For("https://[::1/status"));
  EXPECT_THAT(badURL.err.Message(), StartsWith("Failed to verify server connectivity: invalid URL: "));
  EXPECT_EQ(server.Hits(), 0);
  EXPECT_THAT(badURL.log, testing::Not(HasSubstr("Verifying")));
}

TEST(ServerStatus, ATimeOutIsATransportFailure) {
  testca::HttpsTestServer hanging(Shared().server.PEM(), Shared().server.KeyPEM());
  testca::TestResponse hang;
  hang.hang = true;
  hanging.Serve(kPath, hang);
  auto check = For(hanging.URL(kPath));
  // The elapsed bound of 5 s equals For's default timeout, so finishing sooner shows that this 1 s
  // timeout was used and that no retry followed.
  check.Timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  auto got = Check(check);
  EXPECT_THAT(got.err.Message(), StartsWith("Failed to verify server connectivity: "));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
