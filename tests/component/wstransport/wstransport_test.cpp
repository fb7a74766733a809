/*
 * Exercises WsTransport against a scripted dev server. Each test sets a script that the server
 * runs for each connection, connects through the fixture, and drives the transport with RunSync or
 * with co_spawn on net::Io(). What the server saw (pongs, close codes, message counts, bytes)
 * comes back to the test thread through a promise that the script fulfils. The tests cover message
 * types, ping answers, close codes and their errors, concurrent and in-place writes across
 * frame-header sizes, reuse of returned storage, keepalive, close timing, deadlines and addresses.
 */
#include "wstransport/wstransport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "support/connect.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"
#include "wstransport/client_frame.hpp"
#include "wstransport/message_buffer.hpp"

namespace {

using namespace std::chrono_literals;
using devserver::Bytes;
using devserver::Peer;
using devserver::RunSync;
using wstransport::MessageType;
using wstransport::WsTransport;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

std::vector<std::uint8_t> B(std::string_view s) { return Bytes(s); }

class WsTransportTest : public testing::Test {
 protected:
  // Returns a null transport after recording the failure, so callers must ASSERT_TRUE before using
  // it.
  std::shared_ptr<WsTransport> Connect() {
    auto [transport, err] = RunSync(devserver::Connect(server));
    EXPECT_FALSE(err) << err.Message();
    return transport;
  }

  // A server that stays silent for `d`: it neither reads nor answers pings.
  void SilentFor(Clock::duration d) {
    server.SetScript([d](std::shared_ptr<Peer> peer) -> asio::awaitable<void> { co_await peer->Sleep(d); });
  }

  static Clock::duration Elapsed(Clock::time_point since) { return Clock::now() - since; }

  devserver::DevServer server;
};

TEST_F(WsTransportTest, ReadsWholeMessagesWithTheirTypeAndAnswersPingsWithTheirData) {
  std::promise<std::vector<std::string>> pongs;
  server.SetScript([&pongs](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    // The ping goes out before the text, so the client answers it while reading the messages that
    // follow.
    co_await peer->Ping("hello");
    co_await peer->WriteText("text");
    // 200000 bytes exceeds 65535, so this frame takes the largest length-header form.
    std::vector<std::uint8_t> big(200000, 0x5a);
    co_await peer->WriteBinary(big);
    // Waiting for "done" means every earlier pong has reached the server before Pongs() is read.
    auto done = co_await peer->Read();
    EXPECT_EQ(done.data, B("done"));
    pongs.set_value(peer->Pongs());
  });
  auto t = Connect();
  ASSERT_TRUE(t);

  auto text = RunSync(t->ReadMessage());
  ASSERT_FALSE(text.err) << text.err.Message();
  EXPECT_EQ(text.type, MessageType::Text);
  EXPECT_EQ(text.data, B("text"));
  auto binary = RunSync(t->ReadMessage());
  ASSERT_FALSE(binary.err) << binary.err.Message();
  EXPECT_EQ(binary.type, MessageType::Binary);
  EXPECT_EQ(binary.data, std::vector<std::uint8_t>(200000, 0x5a));
  // WriteMessage yields an error value; false means the write succeeded.
  EXPECT_FALSE(RunSync(t->WriteMessage(MessageType::Binary, B("done"))));

  auto seen = pongs.get_future();
  ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(seen.get(), std::vector<std::string>{"hello"});
  RunSync(t->Close());
}

TEST_F(WsTransportTest, PeerCloseEndsTheReadAndIsAnsweredWithTheSameCode) {
  struct Case {
    int code;  // 0: the server drops the connection without a close frame
    std::string error;
    bool orderly;
  };
  // Only 1000 reads as plain EOF; 1000, 1001 and a dropped connection count as orderly ends, while
  // 1011 and 4000 do not.
  const Case cases[] = {
      {1000, "EOF", true},
      {1001, "websocket: close 1001 (going away)", true},
      {1011, "websocket: close 1011 (internal server error)", false},
      {4000, "websocket: close 4000", false},
      {0, "websocket: close 1006 (abnormal closure): unexpected EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::promise<int> answered;
    // The script captures this iteration's case and promise by reference; it is replaced before
    // each connect, so each connection sees its own case.
    server.SetScript([&](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
      if (c.code != 0) co_await peer->Close(static_cast<std::uint16_t>(c.code));
      answered.set_value(peer->ClientCloseCode());
    });
    auto t = Connect();
    ASSERT_TRUE(t);
    auto m = RunSync(t->ReadMessage());
    EXPECT_EQ(m.err.Message(), c.error);
    EXPECT_EQ(wstransport::IsOrderlyEnd(m.err), c.orderly);
    EXPECT_EQ(m.err.Is(errors::Eof()), c.code == 1000);
    // The client must echo the peer's close code; with no close frame from the server, the
    // recorded code is expected to be 0.
    EXPECT_EQ(answered.get_future().get(), c.code);
  }
}

TEST_F(WsTransportTest, ConcurrentWritersKeepEveryMessageWhole) {
  // 4 writers × 25 messages gives 100 messages, the most the server script reads.
  constexpr int kWriters = 4, kMessages = 25;
  std::promise<std::map<int, int>> counted;
  server.SetScript([&counted](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    std::map<int, int> perWriter;
    for (int i = 0; i < kWriters * kMessages; ++i) {
      auto m = co_await peer->Read();
      if (m.ec || m.data.empty()) break;
      // A message counts as whole only if every byte equals its first. Writer w fills with w + 1,
      // so the key names the writer, and any interleaved message is counted under -1.
      bool whole = std::all_of(m.data.begin(), m.data.end(), [&](std::uint8_t b) { return b == m.data[0]; });
      perWriter[whole ? m.data[0] : -1]++;
    }
    counted.set_value(perWriter);
  });
  auto t = Connect();
  ASSERT_TRUE(t);

  std::vector<std::future<void>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(asio::co_spawn(net::Io(), [t, w]() -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        // The size is 1 + (i * 7919 + w * 104729) % 70000, from 1 to 70000, so it spans all header
        // forms. For example, w = 1, i = 0 gives 1 + 34729 = 34730 bytes.
        std::vector<std::uint8_t> data(1 + (i * 7919 + w * 104729) % 70000, static_cast<std::uint8_t>(w + 1));
        EXPECT_FALSE(co_await t->WriteMessage(MessageType::Binary, data));
      }
    }, asio::use_future));
  }
  // All writers must finish before the counts are compared.
  for (auto& w : writers) w.get();
  std::map<int, int> expected;
  for (int w = 0; w < kWriters; ++w) expected[w + 1] = kMessages;
  // The expected map is {1:25, 2:25, 3:25, 4:25}; a torn message adds a -1 entry and a lost one
  // lowers a count.
  EXPECT_EQ(counted.get_future().get(), expected);
  RunSync(t->Close());
}

// The frame header changes form at 126 and 65536 bytes, and masking works a word at a time
// with a tail; a message copied for masking goes out a record at a time.
TEST_F(WsTransportTest, MessagesOfEverySizeArriveAsWrittenWhetherMaskedInPlaceOrCopied) {
  const std::vector<std::size_t> sizes = {0, 1, 7, 125, 126, 127, 16383, 16384, 65535, 65536, 65537, 200003};
  std::promise<std::vector<std::vector<std::uint8_t>>> received;
  server.SetScript([&](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    std::vector<std::vector<std::uint8_t>> all;
    // Each size is sent twice, copied and then in place, so the server reads two messages per
    // size.
    for (std::size_t i = 0; i < 2 * sizes.size(); ++i) {
      auto m = co_await peer->Read();
      if (m.ec) break;
      all.push_back(std::move(m.data));
    }
    received.set_value(std::move(all));
  });
  auto t = Connect();
  ASSERT_TRUE(t);
  auto pattern = [](std::size_t size) {
    std::vector<std::uint8_t> data(size);
    // Varies bytes by position so a shifted or mis-masked byte shows. For example, i = 1 gives 131
    // and i = 256 gives (33536 + 1) mod 256 = 1.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
    return data;
  };
  for (std::size_t size : sizes) {
    auto data = pattern(size);
    EXPECT_FALSE(RunSync(t->WriteMessage(MessageType::Binary, data)));
    std::vector<std::uint8_t> room(wstransport::kMaxFrameHeader + size);
    std::copy(data.begin(), data.end(), room.begin() + wstransport::kMaxFrameHeader);
    // The payload starts kMaxFrameHeader bytes into room, leaving space in front of it for the
    // in-place write's header.
    std::span<std::uint8_t> payload(room.data() + wstransport::kMaxFrameHeader, size);
    EXPECT_FALSE(RunSync(t->WriteMessageInPlace(MessageType::Binary, payload)));
  }
  auto all = received.get_future().get();
  ASSERT_EQ(all.size(), 2 * sizes.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Index i / 2 maps both writes of a size to one pattern; e.g. messages 4 and 5 are both 7
    // bytes.
    EXPECT_EQ(all[i], pattern(sizes[i / 2])) << "message " << i << " of " << sizes[i / 2] << " bytes";
  }
  RunSync(t->Close());
}

// A message's bytes given back are read into again: a later bulk message lands in the same
// storage, whole, whether the one before was longer or shorter, and a short message neither
// takes that storage nor shows bytes of a longer one. The connection reads one message ahead,
// so storage given back serves the message after next.
TEST_F(WsTransportTest, MessagesGivenBackAreReadIntoAgainWholeWhateverCameBefore) {
  const std::vector<std::pair<std::size_t, std::uint8_t>> messages = {
      {65536, 0x11}, {100, 0x22}, {30000, 0x33}, {100, 0x44}, {65536, 0x55}};
  server.SetScript([&](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    for (auto [size, fill] : messages) {
      std::vector<std::uint8_t> data(size, fill);
      if (co_await peer->WriteBinary(data)) co_return;
    }
    // Holds the connection open after the five messages until the client closes it.
    co_await peer->Read();
  });
  auto t = Connect();
  ASSERT_TRUE(t);
  const std::uint8_t* first = nullptr;
  // Storage freed rather than kept would be taken by these before the next read could.
  std::vector<std::vector<std::uint8_t>> others;
  for (auto [size, fill] : messages) {
    auto m = RunSync(t->ReadMessage());
    ASSERT_FALSE(m.err) << m.err.Message();
    EXPECT_EQ(m.data, std::vector<std::uint8_t>(size, fill)) << size << " bytes of " << int(fill);
    if (!first) first = m.data.data();
    // The 65536-byte storage is given back after message 0. Message 1 was already read ahead into
    // other storage, so message 2 (30000 bytes) is the first to reuse it, and so does message 4.
    if (size >= 4096) {
      EXPECT_EQ(m.data.data(), first) << size << " bytes of " << int(fill);
    } else {
      EXPECT_NE(m.data.data(), first) << size << " bytes of " << int(fill);
    }
    // The data is moved in so the transport can read a later message into this storage.
    wstransport::RecycleMessageData(std::move(m.data));
    others.emplace_back(size);
  }
  RunSync(t->Close());
}

// The stream answers pings on its own while data frames go out beside it: a pong must fall
// between two frames, never inside one.
TEST_F(WsTransportTest, PongsToPingsDuringBulkWritesFallBetweenWholeMessages) {
  constexpr int kMessages = 300;
  std::promise<std::pair<int, std::size_t>> result;
  server.SetScript([&result](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    int whole = 0;
    for (int i = 0; i < kMessages; ++i) {
      // The server pings before every tenth message, 30 pings in all.
      if (i % 10 == 0) co_await peer->Ping("p" + std::to_string(i));
      auto m = co_await peer->Read();
      if (m.ec) break;
      // The fill byte is i cast to 8 bits, so message 258 must be all 2s.
      if (m.data.size() == 65536 &&
          std::all_of(m.data.begin(), m.data.end(), [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(i); })) {
        ++whole;
      }
    }
    result.set_value({whole, peer->Pongs().size()});
  });
  auto t = Connect();
  ASSERT_TRUE(t);
  // A pending read keeps the transport consuming input, so it sees the pings and answers them; it
  // only ends at Close, which is why it is collected last.
  auto reader = asio::co_spawn(net::Io(), t->ReadMessage(), asio::use_future);
  for (int i = 0; i < kMessages; ++i) {
    std::vector<std::uint8_t> room(wstransport::kMaxFrameHeader + 65536, static_cast<std::uint8_t>(i));
    // Each write is masked in place, leaving the header room in front of the payload, while pongs
    // go out concurrently.
    ASSERT_FALSE(RunSync(t->WriteMessageInPlace(MessageType::Binary, {room.data() + wstransport::kMaxFrameHeader, 65536})));
  }
  auto [whole, pongs] = result.get_future().get();
  EXPECT_EQ(whole, kMessages);
  EXPECT_GT(pongs, 0u);  // the last pongs may come after the last message
  RunSync(t->Close());
  reader.get();
}

TEST_F(WsTransportTest, KeepaliveClosesAPeerThatStopsAnswering) {
  SilentFor(10s);
  auto t = Connect();
  ASSERT_TRUE(t);
  auto start = Clock::now();
  t->SetKeepalive(400ms);
  // Pings at 200 and 400 ms go unanswered; at 600 ms the silence exceeds 400 ms, and the close
  // frame then waits its second for an answer that never comes.
  auto m = RunSync(t->ReadMessage());
  EXPECT_TRUE(m.err);
  // The lower bound of 500 ms shows the close waited for unanswered pings; the upper bound of 4 s
  // keeps the close-frame wait to about a second.
  EXPECT_GE(Elapsed(start), 500ms);
  EXPECT_LT(Elapsed(start), 4s);
}

TEST_F(WsTransportTest, KeepaliveLeavesAnAnsweringPeerAlone) {
  server.SetScript([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    // Reading answers the pings; the message then shows that the connection outlived them.
    asio::co_spawn(peer->Executor(), [peer]() -> asio::awaitable<void> {
      while (true) {
        auto received = co_await peer->Read();
        if (received.ec) co_return;
      }
    }, asio::detached);
    // 1500 ms covers several 400 ms keepalive periods, which the connection must survive.
    co_await peer->Sleep(1500ms);
    co_await peer->WriteBinary(B("still here"));
    co_await peer->Sleep(1s);
  });
  auto t = Connect();
  ASSERT_TRUE(t);
  t->SetKeepalive(400ms);
  auto m = RunSync(t->ReadMessage());
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(m.data, B("still here"));
  RunSync(t->Close());
}

TEST_F(WsTransportTest, KeepaliveZeroStopsTheRunningOne) {
  server.SetScript([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    co_await peer->Sleep(1500ms);
    co_await peer->WriteBinary(B("late"));
    co_await peer->Sleep(1s);
  });
  auto t = Connect();
  ASSERT_TRUE(t);
  t->SetKeepalive(400ms);
  // This peer never reads and so never answers pings; with keepalive still running, the connection
  // would close before "late" arrived at 1500 ms.
  t->SetKeepalive(0s);
  auto m = RunSync(t->ReadMessage());
  ASSERT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(m.data, B("late"));
  RunSync(t->Close());
}

TEST_F(WsTransportTest, CloseWaitsAboutOneSecondForAPeerThatNeverAnswers) {
  SilentFor(10s);
  auto t = Connect();
  ASSERT_TRUE(t);
  auto start = Clock::now();
  // Close reports no error even though the peer never answers the close frame; it gives up after
  // roughly a second.
  EXPECT_FALSE(RunSync(t->Close()));
  EXPECT_GE(Elapsed(start), 900ms);
  EXPECT_LT(Elapsed(start), 3s);

  start = Clock::now();
  // A second Close fails at once with this message instead of waiting again.
  EXPECT_EQ(RunSync(t->Close()).Message(), "use of closed network connection");
  EXPECT_LT(Elapsed(start), 500ms);
  // A write after close must return an error.
  EXPECT_TRUE(RunSync(t->WriteMessage(MessageType::Binary, B("x"))));
}

TEST_F(WsTransportTest, CloseAlongsideAReaderEndsItAsEndOfInput) {
  auto t = Connect();
  ASSERT_TRUE(t);
  auto reader = asio::co_spawn(net::Io(), t->ReadMessage(), asio::use_future);
  std::this_thread::sleep_for(100ms);  // the read is under way before the close starts
  auto start = Clock::now();
  EXPECT_FALSE(RunSync(t->Close()));
  // The close must finish well under the one-second wait seen with a silent peer.
  EXPECT_LT(Elapsed(start), 900ms);
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  auto read = reader.get();
  // The read already under way must end as EOF, not as some other error.
  EXPECT_TRUE(read.err.Is(errors::Eof())) << read.err.Message();
}

TEST_F(WsTransportTest, DeadlinesEndOperations) {
  SilentFor(10s);
  auto t = Connect();
  ASSERT_TRUE(t);
  auto start = Clock::now();
  t->SetReadDeadline(Clock::now() + 200ms);
  auto m = RunSync(t->ReadMessage());
  EXPECT_EQ(m.err.Message(), "i/o timeout");
  // 150 ms rather than 200 ms leaves room for clock and scheduling slack.
  EXPECT_GE(Elapsed(start), 150ms);

  auto u = Connect();
  ASSERT_TRUE(u);
  // A deadline already in the past makes the write on the second connection fail at once with "i/o
  // timeout".
  u->SetWriteDeadline(Clock::now() - 1s);
  EXPECT_EQ(RunSync(u->WriteMessage(MessageType::Binary, B("x"))).Message(), "i/o timeout");
}

TEST_F(WsTransportTest, KnowsBothAddresses) {
  auto t = Connect();
  ASSERT_TRUE(t);
  // The remote address is the dev server's loopback port; the local one is the client's own
  // ephemeral port, so the two must differ.
  EXPECT_EQ(t->RemoteAddr(), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_TRUE(t->LocalAddr().starts_with("127.0.0.1:")) << t->LocalAddr();
  EXPECT_NE(t->LocalAddr(), t->RemoteAddr());
  RunSync(t->Close());
}

}  // namespace
