/*
 * Checks that several connections can each read one large fragmented binary message at the same
 * time, and that messages over the local size limit fail the same way whether they arrive in
 * fragments or in one frame. For each connection, the dev server runs a script that streams a
 * message whose fragments carry their own index as every byte. The fixture connects, spawns every
 * ReadMessage on the shared io context before waiting on any, collects the results, then closes
 * every transport.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "net/runtime.hpp"
#include "support/connect.hpp"
#include "support/dev_peer.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"
#include "wstransport/wstransport.hpp"

namespace {

using namespace std::chrono_literals;
using devserver::Peer;
using devserver::RunSync;
using wstransport::WsTransport;
namespace asio = boost::asio;

// 1 << 20 is 1048576 bytes, so 40 fragments of kMiB make a 40 MiB message.
constexpr std::size_t kMiB = 1 << 20;

// One binary message in fragments of `fragmentBytes`; every byte of fragment i is i.
asio::awaitable<void> SendFragmented(std::shared_ptr<Peer> peer, std::size_t fragments, std::size_t fragmentBytes) {
  std::vector<std::uint8_t> fragment(fragmentBytes);
  for (std::size_t i = 0; i < fragments; ++i) {
    std::fill(fragment.begin(), fragment.end(), static_cast<std::uint8_t>(i));
    // The fragment is marked final only when i + 1 == fragments; a write that reports an error
    // ends the script early.
    if (co_await peer->WriteBinaryFragment(fragment, i + 1 == fragments)) co_return;
  }
  // Keeps the peer's side open after the message until the client sends something or the
  // connection ends.
  co_await peer->Read();
}

bool IsFragmentedPattern(const std::vector<std::uint8_t>& data, std::size_t fragments, std::size_t fragmentBytes) {
  // A 40 × kMiB message must be exactly 41943040 bytes before its pattern is sampled.
  if (data.size() != fragments * fragmentBytes) return false;
  // Samples every 4096th byte rather than all of them; e.g. offset 3 * kMiB + 4096 lies in
  // fragment 3, so it must hold 3.
  for (std::size_t i = 0; i < data.size(); i += 4096) {
    if (data[i] != static_cast<std::uint8_t>(i / fragmentBytes)) return false;
  }
  return true;
}

// Several connections that each receive one large message at once. Their sockets never run dry
// while the two io threads take turns, so nearly every read finds its bytes already there.
class LargeMessagesTest : public testing::Test {
 protected:
  std::vector<wstransport::Message> ReadAll(std::size_t connections, std::size_t fragments, std::size_t fragmentBytes) {
    // Captured by value, because the server runs the script once per connection after ReadAll has
    // returned to its loop.
    server.SetScript([=](std::shared_ptr<Peer> peer) { return SendFragmented(peer, fragments, fragmentBytes); });
    std::vector<std::shared_ptr<WsTransport>> transports;
    for (std::size_t i = 0; i < connections; ++i) {
      auto [t, err] = RunSync(devserver::Connect(server));
      EXPECT_FALSE(err) << err.Message();
      // A failed connect is recorded as a test failure and skipped, so later loops only touch
      // connected transports.
      if (t) transports.push_back(t);
    }
    std::vector<std::future<wstransport::Message>> reads;
    // Every read is spawned before any is awaited, so all the messages stream in at once.
    for (auto& t : transports) reads.push_back(asio::co_spawn(net::Io(), t->ReadMessage(), asio::use_future));
    std::vector<wstransport::Message> out;
    for (auto& r : reads) {
      // The 120 s bound only records a failure; r.get() below still blocks until the read ends.
      EXPECT_EQ(r.wait_for(120s), std::future_status::ready);
      out.push_back(r.get());
    }
    for (auto& t : transports) RunSync(t->Close());
    return out;
  }

  devserver::DevServer server;
};

TEST_F(LargeMessagesTest, ConcurrentFragmentedMessagesArriveWhole) {
  constexpr std::size_t kFragments = 40;
  for (auto& m : ReadAll(5, kFragments, kMiB)) {
    ASSERT_FALSE(m.err) << m.err.Message();
    EXPECT_TRUE(IsFragmentedPattern(m.data, kFragments, kMiB));
  }
}

TEST_F(LargeMessagesTest, MessagesOverTheLimitFailAlikeInFragmentsOrInOneFrame) {
  struct Case {
    std::size_t connections, fragments, fragmentBytes;
  };
  // The first case sends 100 × 1 MiB in fragments over two connections, the second sends 65 MiB as
  // one frame; the test expects both to exceed the locally configured limit.
  for (auto [connections, fragments, fragmentBytes] : {Case{2, 100, kMiB}, Case{1, 1, 65 * kMiB}}) {
    SCOPED_TRACE(fragments);
    for (auto& m : ReadAll(connections, fragments, fragmentBytes)) {
      EXPECT_EQ(m.err.Message(), "The WebSocket message exceeded the locally configured limit");
      // A message rejected for size must hand back no partial data.
      EXPECT_TRUE(m.data.empty());
    }
  }
}

}  // namespace
