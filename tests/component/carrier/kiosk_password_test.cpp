// Kiosk passwords asked of the server on the control connection and matched by session.
#include "carrier_fixture.hpp"
#include "extender/kiosk_password.hpp"
#include "support/server_frames.hpp"

namespace {

class KioskPasswordTest : public CarrierTest {
 protected:
  // Base SetUp runs first; when it skipped, the control connection is not opened.
  void SetUp() override {
    CarrierTest::SetUp();
    if (IsSkipped()) return;
    Connect("");
  }

  // Runs ResolveKioskPassword as a coroutine on the shared io context; the future yields its
  // Result once an answer arrives or the wait ends.
  std::future<errors::Result<std::string>> Ask(const std::string& session, std::chrono::milliseconds wait) {
    return boost::asio::co_spawn(net::Io(), extender::ResolveKioskPassword(*client, session, wait),
                                 boost::asio::use_future);
  }

  // Sends a response frame straight from the server, outside the passwords kept by Kiosk(), so the
  // version and session can be anything; returns whether the send succeeded.
  bool Answer(std::uint32_t version, const std::string& session, const std::string& password) {
    proto::CarrierKioskPasswordResponse response{version, session, password};
    return server.SendControl(proto::MSG_CARRIER_KIOSK_PASSWORD_RESPONSE, devserver::Encode(response));
  }
};

TEST_F(KioskPasswordTest, AnswerReachesTheWaiterAndNeverTheLog) {
  // The server answers from these passwords; a newline and '=' in the password come through
  // unchanged.
  server.Kiosk().SetPasswords({{"s-1", "pw=1\nsecond"}});
  auto [password, err] = Ask("s-1", 10s).get();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(password, "pw=1\nsecond");
  auto requests = server.Kiosk().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Version, proto::CarrierVersion);
  EXPECT_EQ(requests[0].SessionID, "s-1");
  // Once answered, the session's pending request is gone from the client's table.
  EXPECT_EQ(client->KioskCredsRequests().Get("s-1"), nullptr);
  EXPECT_EQ(LogRecorder::Get().All().find("pw=1"), std::string::npos);
}

TEST_F(KioskPasswordTest, AnyVersionAndAnEmptyPasswordAreUsed) {
  auto waiting = Ask("s-2", 10s);
  ASSERT_TRUE(server.Kiosk().WaitRequests(1, 10s));
  // An answer for another session is ignored; one with version 7, not CarrierVersion, is still
  // taken, and an empty password is a result, not an error.
  ASSERT_TRUE(Answer(7, "somebody-else", "wrong"));
  ASSERT_TRUE(Answer(7, "s-2", ""));
  auto [password, err] = waiting.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(password, "");
}

TEST_F(KioskPasswordTest, LateAnswerIsDroppedAndTheClientGoesOn) {
  auto start = std::chrono::steady_clock::now();
  // No password is set for "s-3", so the request waits its full 300ms and fails.
  auto [password, err] = Ask("s-3", 300ms).get();
  EXPECT_EQ(err.Message(), "unable to resolve kiosk credentials");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(client->KioskCredsRequests().Get("s-3"), nullptr);
  // The late answer finds no pending request; the next request below must still be served over the
  // same connection.
  ASSERT_TRUE(Answer(proto::CarrierVersion, "s-3", "too-late"));

  server.Kiosk().SetPasswords({{"s-3b", "in-time"}});
  auto again = Ask("s-3b", 10s).get();
  EXPECT_FALSE(again.err) << again.err.Message();
  EXPECT_EQ(again.value, "in-time");
}

// The later request of a session replaces the earlier one in the table, so the one answer goes to
// it and the earlier waits out its 1500ms.
TEST_F(KioskPasswordTest, LaterRequestOfTheSameSessionTakesTheAnswer) {
  auto earlier = Ask("s-4", 1500ms);
  ASSERT_TRUE(server.Kiosk().WaitRequests(1, 10s));
  auto later = Ask("s-4", 10s);
  ASSERT_TRUE(server.Kiosk().WaitRequests(2, 10s));
  ASSERT_TRUE(Answer(proto::CarrierVersion, "s-4", "for-one"));
  auto laterResult = later.get();
  EXPECT_FALSE(laterResult.err) << laterResult.err.Message();
  EXPECT_EQ(laterResult.value, "for-one");
  EXPECT_EQ(earlier.get().err.Message(), "unable to resolve kiosk credentials");
}

TEST_F(KioskPasswordTest, ClosedControlConnectionFailsTheRequestAtOnce) {
  // With the connection closed, sending fails at once, the error carries the send's prefix, and no
  // request is left pending.
  devserver::RunSync(client->Close());
  auto [password, err] = Ask("s-5", 10s).get();
  EXPECT_EQ(err.Message().rfind("failed to send kiosk password message: ", 0), 0u) << err.Message();
  EXPECT_EQ(client->KioskCredsRequests().Get("s-5"), nullptr);
}

}  // namespace
