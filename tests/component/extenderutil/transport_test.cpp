/*
 * Tests the control-frame layout and ExtenderTransport's reads and writes over a live websocket to
 * a DevServer. A control frame is one binary message: a number byte, a four-byte big-endian
 * payload length, then the payload. FrameCases lists raw messages with the number, payload and
 * error expected from each. The same table drives both the parser test and the over-the-wire read
 * test. ServerReads scripts the server to collect a set number of messages, so the write test can
 * compare exact bytes.
 */
#include "extenderutil/transport.hpp"

#include <gtest/gtest.h>

#include <future>
#include <variant>

#include "extender_protocol/control_frame.hpp"
#include "support/connect.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"

namespace {

using namespace std::chrono_literals;
using devserver::Bytes;
using devserver::Peer;
using devserver::RunSync;
using extenderutil::ExtenderTransport;
using Frame = std::vector<std::uint8_t>;
namespace asio = boost::asio;

struct FrameCase {
  std::string name;
  std::variant<Frame, std::string> message;  // a string goes out as a text message
  std::uint8_t number;
  Frame payload;
  std::string error;
};

const std::vector<FrameCase>& FrameCases() {
  // An empty or one-byte message reads as "EOF" but three bytes as "unexpected EOF". Bytes past
  // the stated length are dropped: length 10 with 12 bytes yields the first 10. A length of
  // 0xffffffff with one byte left is truncated. Failed cases expect number 0 and an empty payload.
  static const std::vector<FrameCase> cases = {
      {"number 0, length 0", Frame{0, 0, 0, 0, 0}, 0, {}, ""},
      {"number and payload", Frame{3, 0, 0, 0, 2, 0xab, 0xcd}, 3, {0xab, 0xcd}, ""},
      {"empty", Frame{}, 0, {}, "EOF"},
      {"number only", Frame{7}, 0, {}, "EOF"},
      {"three bytes", Frame{7, 0, 0}, 0, {}, "unexpected EOF"},
      {"length 10, 5 bytes", Frame{1, 0, 0, 0, 10, 1, 2, 3, 4, 5}, 0, {}, "Truncated message"},
      {"length 10, 12 bytes", Frame{2, 0, 0, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 2,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
      {"huge length", Frame{9, 0xff, 0xff, 0xff, 0xff, 1}, 0, {}, "Truncated message"},
      {"text message", std::string("\x02\x00\x00\x00\x00", 5), 0, {}, "Unexpected websocket message type 1"},
  };
  return cases;
}

TEST(ParseControlFrame, FollowsTheFrameLayout) {
  for (const auto& c : FrameCases()) {
    // The text case only shows its type over the wire; the parser gets bytes alone.
    if (!std::holds_alternative<Frame>(c.message)) continue;
    SCOPED_TRACE(c.name);
    auto [frame, err] = extender_protocol::ParseControlFrame(std::get<Frame>(c.message));
    EXPECT_EQ(err.Message(), c.error);
    if (err) continue;
    EXPECT_EQ(frame.number, c.number);
    EXPECT_EQ(Frame(frame.payload.begin(), frame.payload.end()), c.payload);
  }
}

class ExtenderTransportTest : public testing::Test {
 protected:
  ExtenderTransport Connect() {
    auto [transport, err] = RunSync(devserver::Connect(server));
    EXPECT_FALSE(err) << err.Message();
    return ExtenderTransport(transport);
  }

  // Scripts the server to read `count` messages and hand them over.
  std::future<std::vector<Frame>> ServerReads(int count) {
    // The promise sits in a shared_ptr so that the server's script coroutine, which outlives this
    // call, keeps it alive.
    auto received = std::make_shared<std::promise<std::vector<Frame>>>();
    server.SetScript([received, count](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
      std::vector<Frame> messages;
      for (int i = 0; i < count; ++i) messages.push_back((co_await peer->Read()).data);
      received->set_value(messages);
      co_await peer->Close(1000);
    });
    return received->get_future();
  }

  devserver::DevServer server;
};

TEST_F(ExtenderTransportTest, ReadControlMessageOverTheWire) {
  // The server writes every case in table order and then closes, so each read below meets its own
  // case.
  server.SetScript([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    for (const auto& c : FrameCases()) {
      if (auto* text = std::get_if<std::string>(&c.message)) {
        co_await peer->WriteText(*text);
      } else {
        co_await peer->WriteBinary(std::get<Frame>(c.message));
      }
    }
    co_await peer->Close(1000);
  });
  auto t = Connect();
  for (const auto& c : FrameCases()) {
    SCOPED_TRACE(c.name);
    // A malformed frame does not end the connection: the next read still gets the next case, and a
    // failed read gives number 0 and an empty payload.
    auto [number, payload, err] = RunSync(t.ReadControlMessage());
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(payload, c.payload);
  }
  auto end = RunSync(t.ReadControlMessage());
  EXPECT_TRUE(end.err.Is(errors::Eof()));
}

TEST_F(ExtenderTransportTest, WritesControlFramesAndDataAsSingleBinaryMessages) {
  auto received = ServerReads(4);
  auto t = Connect();
  // A falsy error means the write succeeded.
  EXPECT_FALSE(RunSync(t.WriteControlMessage(2, Bytes("abc"))));
  EXPECT_FALSE(RunSync(t.WriteControlMessage(21, {})));
  EXPECT_FALSE(RunSync(t.WriteDataMessage(Bytes("raw bytes"))));
  Frame large(70000);
  // The multiplied pattern makes a shifted or lost byte show up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 31);
  EXPECT_FALSE(RunSync(t.WriteControlMessage(19, large)));

  auto messages = received.get();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], (Frame{2, 0, 0, 0, 3, 'a', 'b', 'c'}));
  EXPECT_EQ(messages[1], (Frame{21, 0, 0, 0, 0}));
  // Data messages go out as they are, with no number or length header.
  EXPECT_EQ(messages[2], Bytes("raw bytes"));
  // 70000 is 0x00011170, so the big-endian length bytes are 00 01 11 70.
  Frame header{19, 0x00, 0x01, 0x11, 0x70};
  ASSERT_EQ(messages[3].size(), 5 + large.size());
  EXPECT_EQ(Frame(messages[3].begin(), messages[3].begin() + 5), header);
  EXPECT_EQ(Frame(messages[3].begin() + 5, messages[3].end()), large);
  RunSync(t.Close());
}

TEST_F(ExtenderTransportTest, ReadDataMessageTakesBinaryOnly) {
  server.SetScript([](std::shared_ptr<Peer> peer) -> asio::awaitable<void> {
    co_await peer->WriteBinary(Bytes("payload"));
    co_await peer->WriteBinary({});
    co_await peer->WriteText("text");
    co_await peer->Close(1001);
  });
  auto t = Connect();
  auto first = RunSync(t.ReadDataMessage());
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.value, Bytes("payload"));
  auto empty = RunSync(t.ReadDataMessage());
  EXPECT_FALSE(empty.err);
  EXPECT_TRUE(empty.value.empty());
  // A text message is refused by data reads too, with its websocket type 1 in the error.
  EXPECT_EQ(RunSync(t.ReadDataMessage()).err.Message(), "Unexpected websocket message type 1");
  auto end = RunSync(t.ReadDataMessage());
  // A close with code 1001 comes back as an error carrying the code, and IsOrderlyEnd counts it as
  // a normal end.
  EXPECT_EQ(end.err.Message(), "websocket: close 1001 (going away)");
  EXPECT_TRUE(wstransport::IsOrderlyEnd(end.err));
}

}  // namespace
