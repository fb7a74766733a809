#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <vector>

#include "net/https_request.hpp"
#include "net/runtime.hpp"
#include "support/certs/test_ca.hpp"

// Time-outs that strike while a request is connecting or starting TLS: the abort and the request
// itself touch the same sockets, and must take turns (run it under TSan to see a fault).
namespace {

using namespace std::chrono_literals;

TEST(HttpsAbort, TimeOutsDuringConnectAndHandshakeEndEveryRequest) {
  static const testca::TestCA ca;
  // The kernel completes the connections, but nobody ever answers the TLS hello.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  silent.listen(1024);
  silent.non_blocking(true);
  std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  net::StartIoThreads();

  std::vector<std::shared_ptr<net::HttpsClient>> clients;
  for (int ms = 1; ms <= 4; ++ms) {
    net::HttpsClientOptions options;
    options.Roots = net::TrustPool::FromPEM(ca.PEM());
    options.Timeout = std::chrono::milliseconds(ms);
    clients.push_back(net::HttpsClient::New(std::move(options)).value);
  }
  for (int round = 0; round < 25; ++round) {
    std::vector<std::future<errors::Result<net::HttpsResponse>>> requests;
    for (int i = 0; i < 40; ++i) {
      const auto& client = clients[i % clients.size()];
      requests.push_back(boost::asio::co_spawn(net::Io(), client->Do({"GET", url, {}, {}}), boost::asio::use_future));
    }
    for (auto& r : requests) {
      ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
      auto result = r.get();
      ASSERT_TRUE(result.err);
      EXPECT_THAT(result.err.Message(), testing::HasSubstr("timed out")) << result.err.Message();
    }
    // Drop the connections the kernel accepted, so the backlog never fills.
    boost::system::error_code ec;
    while (true) {
      boost::asio::ip::tcp::socket s(io);
      silent.accept(s, ec);
      if (ec) break;
    }
  }
}

}  // namespace
