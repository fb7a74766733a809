/*
 * Checks, against the development agent server, how a registered relay client sends status
 * messages: the fields each status kind sets, where the images-in-use list comes from, and what a
 * send on a closed connection returns and logs. The fixture builds a fresh client for each test
 * from the server's service URL, CA certificate and development credentials. TearDown clears the
 * images-in-use lister, so a lister installed by one test cannot affect the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extender/client.hpp"
#include "extender/status_message.hpp"
#include "logging/logging.hpp"
#include "support/agent/agent_server.hpp"
#include "support/run_sync.hpp"

namespace {

using namespace std::chrono_literals;
using testing::StartsWith;

// A registered relay client of the development server.
class StatusMessage : public testing::Test {
 protected:
  // NewClient is a coroutine, so RunSync drives it to completion. The assertion stops the test
  // before a null client can be used.
  void SetUp() override {
    extender::ClientParameters params;
    params.BaseURL = server.ServiceURL("extender-service");
    params.Protocol = "extender-service";
    params.TrustAnchorCertificate = server.CaPem();
    params.ClientID = devserver::kClientID;
    params.ClientSecret = devserver::kClientSecret;
    auto [made, err] = devserver::RunSync(extender::NewClient(params));
    ASSERT_FALSE(err) << err.Message();
    client = made;
  }
  void TearDown() override { extender::SetImagesInUseLister({}); }

  devserver::AgentServer server;
  std::shared_ptr<extender::Client> client;
};

TEST_F(StatusMessage, EachKindGoesOutAsFrame16) {
  using K = extender::StatusKind;
  // Update is paired with no upgrade status, while the other three kinds each carry the string the
  // server should see. That same string is appended to the status text, so each recorded request
  // can be matched to its kind.
  const std::vector<std::pair<K, std::string>> kinds = {
      {K::Update, ""}, {K::Success, "SUCCESS"}, {K::Aborted, "ABORTED"}, {K::RolledBack, "ROLLED_BACK"}};
  for (const auto& [kind, upgradeStatus] : kinds) {
    EXPECT_FALSE(devserver::RunSync(extender::SendStatusMessage(client, "text " + upgradeStatus, kind)));
  }
  // The checks below rely on the server listing statuses in send order, so that entry i matches
  // kinds[i].
  ASSERT_TRUE(server.WaitStatuses(kinds.size()));
  auto statuses = server.Statuses();
  for (size_t i = 0; i < kinds.size(); ++i) {
    const auto& request = statuses[i].request;
    EXPECT_EQ(request.Status, "text " + kinds[i].second);
    EXPECT_EQ(request.StatusDetails.UpgradeStatus, kinds[i].second);
    // A timestamp is expected exactly when an upgrade status is set, so Update must leave it
    // empty.
    EXPECT_EQ(request.StatusDetails.UpgradeTimestamp.empty(), kinds[i].second.empty());
    EXPECT_EQ(request.ClientID, devserver::kClientID);
    // No relays are open on this client, so the reported connection count must be zero.
    EXPECT_EQ(request.StatusDetails.ActiveConnections, 0);
  }
}

TEST_F(StatusMessage, ImagesInUseComeFromTheRuntimeForDockerOnly) {
  extender::SetImagesInUseLister([](const extender::Client&) -> boost::asio::awaitable<std::string> {
    co_return "browser:1,browser:2";
  });
  // With a Docker binary path set and IsPodman false, the lister's output is reported. Setting
  // IsPodman on the same client makes the next status report an empty list.
  client->DockerBinaryPath = "/usr/bin/docker";
  EXPECT_FALSE(devserver::RunSync(extender::StatusUpdate(client, "docker")));
  client->IsPodman = true;
  EXPECT_FALSE(devserver::RunSync(extender::StatusUpdate(client, "podman")));
  ASSERT_TRUE(server.WaitStatuses(2));
  EXPECT_EQ(server.Statuses()[0].request.StatusDetails.ContainerImagesInUse, "browser:1,browser:2");
  EXPECT_EQ(server.Statuses()[1].request.StatusDetails.ContainerImagesInUse, "");
}

TEST_F(StatusMessage, ASendOnAClosedConnectionIsLoggedAndReturned) {
  devserver::RunSync(client->Close());
  // The error must appear both as the returned message and as an [ERROR] line in the captured
  // stderr text.
  logging::SetShouldWeLogToStdout(true);
  testing::internal::CaptureStderr();
  auto err = devserver::RunSync(extender::StatusRolledBack(client, "late"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err.Message(), StartsWith("failed to send status message request: "));
  EXPECT_NE(log.find("[ERROR] " + err.Message()), std::string::npos) << log;
}

}  // namespace
