// Files into and out of a web-application session of the built Carrier, whose browser container
// runs in podman: what the server uploads lands in the container's download directory, and what
// the container saves there reaches the server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "support/agent/agent_server.hpp"
#include "support/agent/echo_target.hpp"
#include "support/agent/expect_echo.hpp"
#include "support/agent/installed_agent.hpp"
#include "support/containers/podman_host.hpp"
#include "support/private_opt.hpp"
#include "support/web_request.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace proto = extender_protocol;
using testcontainers::Podman;

// The owner that the agent gives the session directories.
constexpr uid_t kTransferUid = 4321;
constexpr gid_t kTransferGid = 8765;
constexpr const char* kDownloads = "/home/.morvane/Downloads/";

std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class CarrierAgentInPodman : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::PrepareInstallTree()) << testsupport::kNotPrivateOpt;
    if (!testcontainers::PodmanUnusable().empty()) GTEST_SKIP() << testcontainers::PodmanUnusable();
    testcontainers::UseHostContainersConf("/opt/morvane/containers.conf");
    // The modes below are those of the agent, which keeps this mask.
    ::umask(022);
    fs::create_directories("/opt/morvane/carrier");
    fs::create_directories("/opt/morvane/tmp");
    std::ofstream("/opt/morvane/etc/carrier-config.toml")
        << server.AgentConfig({"extender-service"}, agentName,
                              "carrier_name = \"" + agentName + "\"\n"
                              "morvane_webapps_enabled = true\n"
                              "container_service_type = \"podman\"\n"
                              "morvane_docker_binary_path = \"" + std::string(testcontainers::kPodman) + "\"\n"
                              "docker_network_enabled = false\n"
                              "web_browsers.default = \"" + testcontainers::kFirefoxImage + "\"\n"
                              "web_filetransfer.morvane_user_id = " + std::to_string(kTransferUid) + "\n"
                              "web_filetransfer.docker_group_id = " + std::to_string(kTransferGid) + "\n");
    agent = testsupport::Process::Start(devserver::AgentCommand({"-run"}, "carrier"), devserver::AgentEnvironment());
  }

  void TearDown() override {
    if (!agent) return;
    agent->Signal(SIGTERM);
    agent->Wait(10s);
    Podman({"rm", "-f", "-t", "0", container});
  }

  // Opens the web-application session; its relay stays up, and so does the watching of its
  // download directory.
  std::shared_ptr<devserver::DataConnection> OpenSession() {
    if (!server.WaitStatuses(1, 60s)) return nullptr;
    server.Kiosk().SetPasswords({{session, "kiosk"}});
    auto request = devserver::WebRequest(dialID, session);
    // Profile data, if only an empty one, is what starts the watching of the download directory.
    const std::string profile = "{}";
    request.ProfileData.assign(profile.begin(), profile.end());
    auto answer = server.CarrierDial("extender-service", request, 60s);
    if (!answer || !answer->Status.empty() || !answer->FileTransferEnabled) return nullptr;
    return server.Data(dialID, 20s);
  }

  const std::string agentName = "ft" + std::to_string(::getpid());
  const std::string session = "files-1";
  const std::string dialID = "web-files-1";
  const std::string container = "morvane-session-" + agentName + "-" + session;
  const fs::path sessionDir = fs::path("/opt/morvane/filetransfer") / session;
  devserver::AgentServer server;
  std::unique_ptr<testsupport::Process> agent;
};

TEST_F(CarrierAgentInPodman, FilesGoIntoAndOutOfTheSession) {
  auto relay = OpenSession();
  ASSERT_TRUE(relay) << agent->Err();
  devserver::ExpectEcho(*relay, "the container is up");

  // In: a few MiB from the server, stored for the container under the agent's own user.
  std::vector<std::uint8_t> upload(3 * 1024 * 1024 + 11);
  std::mt19937 random(11);
  for (auto& b : upload) b = static_cast<std::uint8_t>(random());
  auto uploaded = server.Files().Upload(dialID, session + "/from-server.bin", upload);
  ASSERT_TRUE(uploaded.response) << agent->Err();
  EXPECT_EQ(uploaded.response->ClientID, devserver::kClientID);
  EXPECT_EQ(uploaded.response->MaxBufferSize, 262144);
  EXPECT_TRUE(uploaded.agentClosed);
  EXPECT_TRUE(ReadFile(sessionDir / "from-server.bin") == upload);
  struct stat file {};
  ASSERT_EQ(::stat((sessionDir / "from-server.bin").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, 0644u);
  EXPECT_EQ(file.st_uid, ::getuid());
  struct stat dir {};
  ASSERT_EQ(::stat(sessionDir.c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0754u);
  EXPECT_EQ(dir.st_uid, kTransferUid);
  EXPECT_EQ(dir.st_gid, kTransferGid);
  auto seen = Podman({"exec", container, "/bin/busybox", "sha256sum", std::string(kDownloads) + "from-server.bin"});
  EXPECT_EQ(seen.out.substr(0, 64), devserver::Sha256Of(upload)) << seen.err;

  // Out: the browser's way of saving, a ".part" file renamed once it is whole.
  std::string report;
  for (int i = 1; i <= 400000; ++i) report += std::to_string(i) + "\n";
  std::string save = std::string("/bin/busybox seq 1 400000 > ") + kDownloads + "report.txt.part && /bin/busybox mv " +
                     kDownloads + "report.txt.part " + kDownloads + "report.txt";
  auto saved = Podman({"exec", container, "/bin/sh", "-c", save});
  ASSERT_EQ(saved.status, 0) << saved.err;
  ASSERT_TRUE(server.Files().WaitEnded(1, 30s)) << agent->Err();
  // Time for an offer of the uploaded file too, which must not come.
  std::this_thread::sleep_for(2500ms);
  auto offered = server.Files().Offered();
  std::string names;
  for (const auto& file : offered) names += file.offer.Filename + " ";
  ASSERT_EQ(offered.size(), 1u) << names;
  const auto& got = offered[0];
  EXPECT_EQ(got.offer.ID, dialID);
  EXPECT_EQ(got.offer.Filename, (sessionDir / "report.txt").string());
  EXPECT_EQ(got.offer.Filesize, static_cast<std::int64_t>(report.size()));
  EXPECT_EQ(got.offer.Hash, devserver::Sha256Of(Bytes(report)));
  EXPECT_TRUE(got.download.complete);
  EXPECT_TRUE(got.download.content == Bytes(report)) << got.download.content.size() << " bytes received";
  ASSERT_FALSE(got.download.parts.empty());
  EXPECT_EQ(got.download.parts[0].ClientID, devserver::kClientID);
  EXPECT_EQ(got.download.parts[0].ClientSecret, devserver::kClientSecret);
  relay->Close();
}

}  // namespace
