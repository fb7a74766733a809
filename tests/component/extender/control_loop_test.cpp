#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "extender/dispatch_table.hpp"
#include "relay_fixture.hpp"
#include "secsh/marshal.hpp"
#include "support/control_flood.hpp"
#include "support/loopback_peers.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;

using ControlLoopTest = RelayTest;

template <class Record>
std::vector<std::uint8_t> Encode(const Record& r) {
  return secsh::Marshal(r).value;
}

// What each task of GatedTasks does once counted.
enum class Play {
  Wait,    // waits at the gate until the test opens it
  Throw,   // throws
  Answer,  // writes a 64 KiB control message
};

// The tasks of a message number that no feature uses: each is counted while it runs.
class GatedTasks {
 public:
  GatedTasks(std::uint8_t number, Play play) : state_(std::make_shared<State>()) {
    extender::RegisterHandler(
        number, extender::MakeDispatchEntry<proto::CarrierKioskPasswordResponse>(
                    std::nullopt, "test task: %v", "", extender::Runs::OwnTask,
                    [state = state_, play, number](std::shared_ptr<extender::Client> client,
                                                   proto::CarrierKioskPasswordResponse) {
                      return Task(state, play, std::move(client), number);
                    }));
  }
  ~GatedTasks() { Open(); }

  std::size_t Started() const { return state_->started; }
  std::size_t MostAtOnce() const { return state_->most; }
  // Lets every task that waits, and every later one, go on.
  void Open() { state_->gate.close(); }

 private:
  struct State {
    asio::experimental::concurrent_channel<void(boost::system::error_code)> gate{net::Io()};
    std::atomic<std::size_t> started = 0;
    std::atomic<std::size_t> running = 0;
    std::atomic<std::size_t> most = 0;

    void Begin() {
      ++started;
      std::size_t now = ++running;
      std::size_t seen = most;
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
    }
    void End() { --running; }
  };
  // A coroutine of its own rather than the handler's body: the handler object goes before the
  // task runs.
  static asio::awaitable<void> Task(std::shared_ptr<State> state, Play play, std::shared_ptr<extender::Client> client,
                                    std::uint8_t number) {
    state->Begin();
    switch (play) {
      case Play::Throw:
        state->End();
        throw std::runtime_error("task failed");
      case Play::Wait:
        co_await state->gate.async_receive(asio::as_tuple(asio::use_awaitable));
        break;
      case Play::Answer:
        co_await client->ControlTransport().WriteControlMessage(number, std::vector<std::uint8_t>(64 * 1024, 'a'));
        break;
    }
    state->End();
  }

  std::shared_ptr<State> state_;
};

std::vector<std::uint8_t> TaskPayload(std::size_t bytes) {
  return Encode(proto::CarrierKioskPasswordResponse{1, std::string(bytes, 's'), "pw"});
}

TEST_F(ControlLoopTest, UnknownNumbersAreLoggedAndSkipped) {
  Connect();
  for (std::uint8_t number : {12, 30, 1, 3}) ASSERT_TRUE(server.SendControl(number, {}));
  auto reply = server.Dial("after-noise", "sctp", "127.0.0.1:1");
  ASSERT_TRUE(reply);
  for (int number : {12, 30, 1, 3}) {
    EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[control]: invalid message from server: " +
                                            std::to_string(number)));
  }
}

TEST_F(ControlLoopTest, BadDialsAreLoggedAndStillHandled) {
  Connect();
  testsupport::StreamPeer target;
  target.Listen();
  auto reply = server.Dial(proto::DialRequest{2, "v2", "tcp", target.Address()});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, "");
  EXPECT_TRUE(LogRecorder::Get().Contains(
      "[ERROR] Connection[control]: failed to decode dial request message: unsupported protocol version 2"));

  // Only the version and the ID made it: the handler gets them, and answers for that ID.
  auto truncated = Encode(proto::DialRequest{1, "cut", "tcp", target.Address()});
  truncated.resize(4 + 4 + 3 + 2);
  ASSERT_TRUE(server.SendControl(proto::MSG_DIAL, truncated));
  auto cut = server.WaitDialReply("cut");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->Status, "unsupported network ");
  EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[control]: failed to decode dial request message: "));
}

TEST_F(ControlLoopTest, OrderlyEndsAreNotLogged) {
  for (std::uint16_t code : {1000, 1001, 1011}) {
    SCOPED_TRACE(code);
    LogRecorder::Get().Clear();
    Connect();
    server.CloseControl(code);
    ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
    bool logged = LogRecorder::Get().Contains("Connection[control]: failed to receive server message: ");
    EXPECT_EQ(logged, code == 1011) << LogRecorder::Get().All();
    client.reset();
  }
}

TEST_F(ControlLoopTest, CloseEndsRun) {
  Connect();
  EXPECT_FALSE(devserver::RunSync(client->Close()));
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(server.WaitControlClosed());
  EXPECT_FALSE(LogRecorder::Get().Contains("failed to receive server message"));
  client.reset();
}

// A feature plugs in its own entry; the loop decodes for it, checks the version, and runs the
// handler where the entry says.
TEST_F(ControlLoopTest, RegisteredHandlersAreDispatched) {
  struct Seen {
    std::mutex m;
    std::vector<proto::CarrierKioskPasswordResponse> records;
    bool inLoopDone = false;
  };
  auto seen = std::make_shared<Seen>();
  extender::RegisterHandler(
      proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE,
      extender::MakeDispatchEntry<proto::CarrierKioskPasswordResponse>(
          std::nullopt, "failed to decode kiosk password response: %v", "", extender::Runs::OwnTask,
          [seen](std::shared_ptr<extender::Client>, proto::CarrierKioskPasswordResponse r) -> boost::asio::awaitable<void> {
            std::lock_guard lock(seen->m);
            seen->records.push_back(std::move(r));
            co_return;
          }));
  // An in-loop handler that reads the control connection itself, as an upgrade does.
  extender::RegisterHandler(
      proto::MSG_UPGRADE_UPLOAD_REQUEST,
      extender::MakeDispatchEntry<proto::UpgradeUploadRequest>(
          proto::StatusVersion, "upgrade decode: %v", "upgrade version: unsupported protocol version %d",
          extender::Runs::InLoop,
          [seen](std::shared_ptr<extender::Client> c, proto::UpgradeUploadRequest) -> boost::asio::awaitable<void> {
            auto part = co_await c->ControlTransport().ReadControlMessage();
            std::lock_guard lock(seen->m);
            seen->inLoopDone = part.number == proto::MSG_UPGRADE_FILE_UPLOAD;
          }));
  Connect();
  ASSERT_TRUE(server.SendControl(proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE,
                                 Encode(proto::CarrierKioskPasswordResponse{7, "session-1", "pw"})));
  proto::UpgradeUploadRequest upgrade{};
  upgrade.Version = 5;
  ASSERT_TRUE(server.SendControl(proto::MSG_UPGRADE_UPLOAD_REQUEST, Encode(upgrade)));
  ASSERT_TRUE(server.SendControl(proto::MSG_UPGRADE_FILE_UPLOAD, {}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(seen->m);
    return seen->records.size() == 1 && seen->inLoopDone;
  }));
  EXPECT_EQ(seen->records[0].SessionID, "session-1");
  EXPECT_EQ(seen->records[0].Version, 7u);  // not checked for this number
  EXPECT_TRUE(LogRecorder::Get().Contains("upgrade version: unsupported protocol version 5"));
  EXPECT_FALSE(LogRecorder::Get().Contains("invalid message from server: 19"));
}

// A server that sends requests faster than their tasks end: the loop runs at most
// kMaxTasksInFlight at once and reads nothing meanwhile, so the rest stays with the server;
// once the tasks go on, every request is served.
TEST_F(ControlLoopTest, TasksInFlightStayWithinTheCapAndTheLoopStopsReading) {
  constexpr std::uint8_t kNumber = 250;
  // Before the client is made: it takes the handlers registered by then.
  GatedTasks tasks(kNumber, Play::Wait);
  Connect();
  // Far more than the socket buffers on both ends hold beyond the tasks and the one message
  // that the connection reads ahead.
  const std::size_t total = extender::kMaxTasksInFlight + 1024;
  devserver::ControlFlood flood(server, kNumber, TaskPayload(32 * 1024), total);
  ASSERT_TRUE(Eventually([&] { return tasks.Started() == extender::kMaxTasksInFlight; }, 30s)) << tasks.Started();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tasks.Started(), extender::kMaxTasksInFlight);
  EXPECT_FALSE(flood.Done()) << "the agent took every message: " << flood.Sent();

  tasks.Open();
  ASSERT_TRUE(Eventually([&] { return flood.Done() && tasks.Started() == total; }, 30s)) << tasks.Started();
  EXPECT_EQ(flood.Sent(), total);
  EXPECT_EQ(tasks.MostAtOnce(), extender::kMaxTasksInFlight);
}

TEST_F(ControlLoopTest, ATaskThatThrowsFreesItsSlot) {
  constexpr std::uint8_t kNumber = 251;
  // Before the client is made: it takes the handlers registered by then.
  GatedTasks tasks(kNumber, Play::Throw);
  Connect();
  const std::size_t total = extender::kMaxTasksInFlight + 100;
  devserver::ControlFlood flood(server, kNumber, TaskPayload(16), total);
  EXPECT_TRUE(Eventually([&] { return tasks.Started() == total; }, 30s)) << tasks.Started();
}

// Closing the client ends its loop even while it waits for a task to end before it reads on.
TEST_F(ControlLoopTest, CloseEndsRunWhileEveryTaskSlotIsBusy) {
  constexpr std::uint8_t kNumber = 252;
  // Before the client is made: it takes the handlers registered by then.
  GatedTasks tasks(kNumber, Play::Wait);
  Connect();
  {
    devserver::ControlFlood flood(server, kNumber, TaskPayload(16), extender::kMaxTasksInFlight);
  }
  ASSERT_TRUE(Eventually([&] { return tasks.Started() == extender::kMaxTasksInFlight; }, 30s)) << tasks.Started();
  EXPECT_FALSE(devserver::RunSync(client->Close()));
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  tasks.Open();
}

// A server that takes none of the answers to its requests: once the answers under way fill the
// connection's room for writes, the loop reads no more, and the requests stay with the server
// rather than as tasks holding their answers here.
TEST_F(ControlLoopTest, AnswersTheServerDoesNotTakeStopTheReading) {
  constexpr std::uint8_t kNumber = 253;
  GatedTasks tasks(kNumber, Play::Answer);
  devserver::RegistrationPlan plan;
  plan.readsControl = false;
  server.SetRegistration(plan);
  auto p = Params();
  // Ends the test: the connection goes once an answer has waited this long.
  p.ControlWriteTimeout = 3s;
  Connect(p);
  {
    devserver::ControlFlood flood(server, kNumber, TaskPayload(16), extender::kMaxTasksInFlight * 4);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "sent " << flood.Sent();
  }
  // The loop may read a few requests before the tasks it started for the last ones come to write.
  EXPECT_GE(tasks.MostAtOnce(), extenderutil::ExtenderTransport::kControlWritesAtOnce);
  EXPECT_LE(tasks.MostAtOnce(), extender::kMaxTasksInFlight / 4) << tasks.Started();
}

// A server that takes nothing while it goes on sending dials: the replies fill the connection,
// the write that waits reaches its time limit without any keepalive, and the connection ends,
// which ends the loop.
TEST_F(ControlLoopTest, AServerThatTakesNothingLosesTheConnectionAtTheWriteTimeout) {
  devserver::RegistrationPlan plan;
  plan.readsControl = false;
  server.SetRegistration(plan);
  auto p = Params();
  ASSERT_EQ(p.WsKeepAliveInterval, extender::ClientParameters::duration::zero());
  p.ControlWriteTimeout = 300ms;
  Connect(p);
  // Each is refused with a reply as long as its network.
  auto dial = Encode(proto::DialRequest{proto::DialVersion, "flood", std::string(4096, 'n'), "127.0.0.1:1"});
  {
    devserver::ControlFlood flood(server, proto::MSG_DIAL, dial, 1000000);
    ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "sent " << flood.Sent();
  }
  EXPECT_TRUE(LogRecorder::Get().Contains("[ERROR] Connection[control]: failed to receive server message: i/o timeout"))
      << LogRecorder::Get().All().substr(0, 4000);
}

}  // namespace
