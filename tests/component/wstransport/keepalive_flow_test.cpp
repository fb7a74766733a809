#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "net/runtime.hpp"
#include "support/connect.hpp"
#include "support/dev_peer.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"
#include "wstransport/wstransport.hpp"

// The keepalive while data flows: a reader that is busy elsewhere is not a dead peer, and a peer
// that stops taking data is.
namespace {

using namespace std::chrono_literals;
using devserver::Bytes;
using devserver::Peer;
using devserver::RunSync;
using wstransport::MessageType;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

class KeepaliveFlowTest : public testing::Test {
 protected:
  std::shared_ptr<wstransport::WsTransport> Connect() {
    auto [transport, err] = RunSync(devserver::Connect(server));
    EXPECT_FALSE(err) << err.Message();
    return transport;
  }

  // A peer that takes nothing for longer than any test runs, with a keepalive of half a second.
  std::shared_ptr<wstransport::WsTransport> ConnectToPeerThatReadsNothing() {
    auto t = ConnectToPeerThatReadsNothingWithoutKeepalive();
    if (t) t->SetKeepalive(500ms);
    return t;
  }
  std::shared_ptr<wstransport::WsTransport> ConnectToPeerThatReadsNothingWithoutKeepalive() {
    server.SetScript([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> { co_await peer->Sleep(20s); });
    return Connect();
  }

  // Writes messages of one kind and size until one fails; the future holds that error.
  static std::future<errors::Error> WriteUntilItFails(std::shared_ptr<wstransport::WsTransport> t, MessageType type,
                                                      std::size_t size) {
    return asio::co_spawn(net::Io(), [t, type, size]() -> asio::awaitable<errors::Error> {
      std::vector<std::uint8_t> data(size, 'p');
      while (true) {
        if (auto err = co_await t->WriteMessage(type, data)) co_return err;
      }
    }, asio::use_future);
  }

  devserver::DevServer server;
};

TEST_F(KeepaliveFlowTest, BusyReaderStaysConnectedAndPingsAreAnsweredMeanwhile) {
  std::atomic<long long> pongAfterMs{-1};
  server.SetScript([&pongAfterMs](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    auto pinged = Clock::now();
    peer->OnPong([&pongAfterMs, &pinged](std::string_view data) {
      if (data == "server") {
        pongAfterMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - pinged).count();
      }
    });
    // Reading answers the client's pings.
    asio::co_spawn(peer->Executor(), [peer]() -> asio::awaitable<void> {
      while (!(co_await peer->Read()).ec) {
      }
    }, asio::detached);
    co_await peer->WriteBinary(Bytes("first"));
    co_await peer->Sleep(100ms);
    pinged = Clock::now();
    co_await peer->Ping("server");
    co_await peer->Sleep(3s);
    co_await peer->WriteBinary(Bytes("second"));
    co_await peer->Sleep(1s);
  });
  auto t = Connect();
  ASSERT_TRUE(t);
  t->SetKeepalive(1s);
  auto first = RunSync(t->ReadMessage());
  ASSERT_FALSE(first.err) << first.err.Message();
  // Busy with the first message, as with a target that takes its time.
  std::this_thread::sleep_for(2500ms);
  auto second = RunSync(t->ReadMessage());
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.data, Bytes("second"));
  EXPECT_GE(pongAfterMs.load(), 0);
  EXPECT_LT(pongAfterMs.load(), 1000);
  RunSync(t->Close());
}

TEST_F(KeepaliveFlowTest, PeerThatStopsReadingFailsTheWriterWithinTheTimeout) {
  auto t = ConnectToPeerThatReadsNothing();
  ASSERT_TRUE(t);
  auto writer = WriteUntilItFails(t, MessageType::Binary, 1 << 20);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the writer is held by a peer that reads nothing";
  // Either the writer's own limit ends it, or the keepalive's ping, let in between two messages,
  // reaches its limit first and closes the connection under the writer.
  EXPECT_THAT(writer.get().Message(), testing::AnyOf("i/o timeout", "use of closed network connection"));
  RunSync(t->Close());
}

// Pings that fill the socket of a peer that reads nothing: the one that has to wait must fail
// within the limit too, or it holds the write lock, and with it every writer and the keepalive's
// own check, for as long as the connection lives.
TEST_F(KeepaliveFlowTest, PingThatThePeerDoesNotTakeFailsWithinTheTimeout) {
  auto t = ConnectToPeerThatReadsNothing();
  ASSERT_TRUE(t);
  auto pinger = WriteUntilItFails(t, MessageType::Ping, 125);
  ASSERT_EQ(pinger.wait_for(10s), std::future_status::ready) << "a ping is held by a peer that reads nothing";
  EXPECT_TRUE(pinger.get());
  RunSync(t->Close());
}

// Without a keepalive the write timeout limits a write all the same, and what it ends is the
// whole connection: a read that waits meanwhile fails too.
TEST_F(KeepaliveFlowTest, WriteTimeoutWithoutKeepaliveEndsTheConnection) {
  auto t = ConnectToPeerThatReadsNothingWithoutKeepalive();
  ASSERT_TRUE(t);
  t->SetWriteTimeout(500ms);
  auto reader = asio::co_spawn(net::Io(), t->ReadMessage(), asio::use_future);
  auto writer = WriteUntilItFails(t, MessageType::Binary, 1 << 20);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready) << "the writer is held by a peer that reads nothing";
  EXPECT_EQ(writer.get().Message(), "i/o timeout");
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready) << "the connection outlived its write timeout";
  EXPECT_EQ(reader.get().err.Message(), "i/o timeout");
  RunSync(t->Close());
}

}  // namespace
