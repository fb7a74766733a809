// Web-application sessions in real podman containers: launch, relay, reuse, the image by browser
// name, and the images in use through podman's API service.
#include <unistd.h>

#include "carrier_fixture.hpp"
#include "containers/images_in_use.hpp"

namespace {

using testcontainers::kChromiumImage;
using testcontainers::kFirefoxImage;
using testcontainers::kPodman;
using testcontainers::Podman;
using testcontainers::PodmanUnusable;

class PodmanSessionTest : public CarrierTest {
 protected:
  void SetUp() override {
    CarrierTest::SetUp();
    if (IsSkipped()) return;
    // Skips, giving the reason, when podman cannot be used here.
    if (!PodmanUnusable().empty()) GTEST_SKIP() << PodmanUnusable();
    testcontainers::UseHostContainersConf("/opt/morvane/containers.conf");
    // The process id in the agent name keeps container names distinct between concurrent runs,
    // since every container name includes it.
    agentName = "gw" + std::to_string(::getpid());
    // The network is enabled, the default browser image is Firefox and "chromium" names the
    // Chromium image; the web_container table fixes the time zone.
    LoadCarrierConfig("carrier_name = \"" + agentName + "\"\ndocker_network_enabled = true\n"
                      "web_browsers.default = \"" + kFirefoxImage + "\"\n"
                      "web_browsers.chromium = \"" + kChromiumImage + "\"\n",
                      "[web_container]\ntimezone = \"Europe/Vienna\"\n");
    Connect(kPodman, true);
  }

  void TearDown() override {
    // Removes each session's container forcibly with no stop timeout; each test sets sessions
    // before dialling so this also runs after a failed assertion.
    for (const auto& session : sessions) Podman({"rm", "-f", "-t", "0", ContainerName(session)});
    CarrierTest::TearDown();
  }

  // The same form the carrier gives its containers: "morvane-session-", the agent name, '-', the
  // session.
  std::string ContainerName(const std::string& session) const {
    return "morvane-session-" + agentName + "-" + session;
  }

  std::string agentName;
  std::vector<std::string> sessions;
};

TEST_F(PodmanSessionTest, LaunchRelayAndReuse) {
  sessions = {"web-1"};
  server.Kiosk().SetPasswords({{"web-1", "kiosk=pw;1"}});
  auto first = server.CarrierDial(WebRequest("d-1", "web-1"), 60s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->Status, "");
  EXPECT_EQ(first->number, proto::MSG_CARRIER_DIAL_REPLY);
  EXPECT_EQ(EchoThrough("d-1", "to the browser"), "to the browser");
  // The environment file on the host is gone once the launch is done.
  EXPECT_TRUE(std::filesystem::is_empty("/opt/morvane/tmp"));

  // Inside the container the variables arrive as written, '=' and ';' in the password included.
  auto env = Podman({"exec", ContainerName("web-1"), "cat", "/tmp/env"});
  EXPECT_NE(env.out.find("MORVANE_PASSWORD=kiosk=pw;1\n"), std::string::npos) << env.out;
  EXPECT_NE(env.out.find("MORVANE_SESSION=web-1\n"), std::string::npos);
  EXPECT_NE(env.out.find("TZ=Europe/Vienna\n"), std::string::npos);
  // The Go template prints the names of the networks the container joined, which must include
  // "kiosked".
  auto networks = Podman({"inspect", "--format", "{{range $k, $v := .NetworkSettings.Networks}}{{$k}} {{end}}",
                          ContainerName("web-1")});
  EXPECT_NE(networks.out.find("kiosked"), std::string::npos) << networks.out << networks.err;

  // A second dial of the same session reconnects to the running container and asks the server for
  // no new password.
  auto second = server.CarrierDial(WebRequest("d-2", "web-1"), 60s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "");
  EXPECT_EQ(EchoThrough("d-2", "again"), "again");
  EXPECT_TRUE(LogRecorder::Get().Contains("Reconnecting to container "));
  EXPECT_EQ(server.Kiosk().Requests().size(), 1u);
  EXPECT_FALSE(LogRecorder::Get().Contains("kiosk=pw"));
}

// Podman reads the lookup's name filter as an unanchored regular expression: "abc1" and "a.c12"
// both match the container of "abc12". Each session must still get, and keep, its own.
TEST_F(PodmanSessionTest, EachSessionGetsTheContainerOfItsOwnName) {
  sessions = {"abc12", "abc1", "a.c12"};
  server.Kiosk().SetPasswords({{"abc12", "pw-abc12"}, {"abc1", "pw-abc1"}, {"a.c12", "pw-a.c12"}});
  int n = 0;
  for (const auto& session : sessions) {
    SCOPED_TRACE(session);
    std::string id = "e-" + std::to_string(++n);
    auto answer = server.CarrierDial(WebRequest(id, session), 60s);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->Status, "");
    EXPECT_EQ(EchoThrough(id, "to " + session), "to " + session);
    auto env = Podman({"exec", ContainerName(session), "cat", "/tmp/env"});
    EXPECT_NE(env.out.find("MORVANE_SESSION=" + session + "\n"), std::string::npos) << env.out << env.err;
    EXPECT_NE(env.out.find("MORVANE_PASSWORD=pw-" + session + "\n"), std::string::npos);
  }
  // Three password requests mean three launches, none of them reusing another session's container.
  EXPECT_EQ(server.Kiosk().Requests().size(), 3u) << "one launch for each session";

  // Again: the filter now finds two containers for "abc1", and the dial takes its own.
  LogRecorder::Get().Clear();
  auto again = server.CarrierDial(WebRequest("e-again", "abc1"), 60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "");
  EXPECT_EQ(EchoThrough("e-again", "back"), "back");
  // The log names a container by the first 12 characters of its id, so the full id is cut to
  // match.
  auto id = Podman({"inspect", "--format", "{{.Id}}", ContainerName("abc1")});
  ASSERT_GE(id.out.size(), 12u);
  EXPECT_TRUE(LogRecorder::Get().Contains("Reconnecting to container " + id.out.substr(0, 12) + ", port "))
      << LogRecorder::Get().All();
  EXPECT_EQ(server.Kiosk().Requests().size(), 3u);
}

TEST_F(PodmanSessionTest, ImageByBrowserNameAndImagesInUse) {
  sessions = {"web-f", "web-c"};
  server.Kiosk().SetPasswords({{"web-f", "a"}, {"web-c", "b"}});
  // The third argument names the browser; "firefox" takes the default image and "chromium" the one
  // configured for it.
  auto firefox = server.CarrierDial(WebRequest("d-f", "web-f", "firefox"), 60s);
  auto chromium = server.CarrierDial(WebRequest("d-c", "web-c", "chromium"), 60s);
  ASSERT_TRUE(firefox && chromium);
  ASSERT_EQ(firefox->Status, "");
  ASSERT_EQ(chromium->Status, "");

  std::string socket = "/opt/morvane/podman-api.sock";
  // Starts podman's API service on a unix socket with no idle timeout, for ListImagesInUse to
  // query.
  auto service = testsupport::Process::Start({kPodman, "system", "service", "--time=0", "unix://" + socket},
                                             testsupport::EnvironmentWithout({}));
  // The socket file appears only once the service listens.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, 20s));
  // The fields are host, API version (empty: asked of the server), certificate directory and
  // whether to verify, as the TLS uses show.
  auto [images, err] = devserver::RunSync(containers::ListImagesInUse({"unix://" + socket, "", "", false}));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(std::find(images.begin(), images.end(), kFirefoxImage), images.end()) << testing::PrintToString(images);
  EXPECT_NE(std::find(images.begin(), images.end(), kChromiumImage), images.end()) << testing::PrintToString(images);
  // Each image appears once, however many containers use it.
  EXPECT_EQ(std::set<std::string>(images.begin(), images.end()).size(), images.size());
}

}  // namespace
