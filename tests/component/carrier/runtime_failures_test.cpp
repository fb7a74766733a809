// Web-application dials against a scripted runtime: the command lines, the reuse of a running
// container, and the failures that a real runtime will not produce on demand.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "carrier_fixture.hpp"
#include "containers/container_ops.hpp"
#include "containers/docker_version.hpp"
#include "containers/images_in_use.hpp"
#include "containers/run_docker.hpp"
#include "support/agent/echo_target.hpp"
#include "support/certs/https_test_server.hpp"
#include "support/dev_server.hpp"
#include "support/process_gone.hpp"
#include "version/version.hpp"

namespace {

using Args = std::vector<std::string>;

class RuntimeFakeTest : public CarrierTest {
 protected:
  void SetUp() override {
    CarrierTest::SetUp();
    if (IsSkipped()) return;
    // The fake runtime stands in as the container binary; its answers come from files named after
    // the command, as "ps.1.out" for the first ps call's output or "run.status" for every run's
    // exit status.
    Connect(FakeRuntime::Path());
    server.Kiosk().SetPasswords({{"sess-7", "kiosk-secret"}});
  }

  std::string EchoPortAnswer() const {
    return "3389/tcp -> 127.0.0.1:" + echo.Address().substr(echo.Address().rfind(':') + 1) + "\n";
  }

  devserver::EchoTarget echo;
};

TEST_F(RuntimeFakeTest, RunningContainerIsReusedWithoutALaunch) {
  LoadCarrierConfig("");
  FakeRuntime runtime;
  runtime.Answer("ps.1.out", "abc123\n");
  // The leading '/' on the name is accepted, as podman and docker both may print it.
  runtime.Answer("inspect.out", "/morvane-session-gw-tet-sess-7\n");
  runtime.Answer("port.out", EchoPortAnswer());
  auto answer = server.CarrierDial(WebRequest("d-1", "sess-7"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, proto::MSG_CARRIER_DIAL_REPLY);
  EXPECT_EQ(answer->Status, "");
  EXPECT_EQ(EchoThrough("d-1", "through the container"), "through the container");
  // The order is: version, the lookup by name filter, inspect for the exact name, port, then
  // waiting for startup inside the container.
  EXPECT_EQ(runtime.Calls(), (std::vector<Args>{{"version"},
                                                {"ps", "-aqf", "name=morvane-session-gw-tet-sess-7"},
                                                {"inspect", "--type", "container", "--format", "{{.Name}}", "abc123"},
                                                {"port", "abc123"},
                                                {"exec", "-i", "abc123", "/root/wait_for_startup.sh"}}));
  EXPECT_TRUE(LogRecorder::Get().Contains("Reconnecting to container abc123, port "));
  // Reuse asks the server for no kiosk password.
  EXPECT_TRUE(server.Kiosk().Requests().empty());
}

// The runtime's name filter is an unanchored regular expression: it also finds the containers of
// other sessions whose names contain a match. Only the one of exactly this name is taken.
TEST_F(RuntimeFakeTest, OnlyTheContainerOfExactlyThatNameIsReused) {
  LoadCarrierConfig("");
  struct Case {
    const char* name;
    std::string found;                 // the lookup's output
    std::vector<std::string> names;    // what inspect answers for each, in turn
    std::string reused;                // the container dialled into; empty: a new one is launched
    std::size_t inspected;             // none after the one of the name
  };
  // "sess-77" and "sessX7" are found by the filter but not taken; in the third case the search
  // stops at the match, so the third container is never inspected; in the fourth the first id is
  // gone (empty output, status 125) and is skipped.
  const Case cases[] = {
      {"a longer name of another session", "aaaa11\n", {"/morvane-session-gw-tet-sess-77\n"}, "", 1},
      {"a name the dot of a session matches", "aaaa11\n", {"morvane-session-gw-tet-sessX7\n"}, "", 1},
      {"the session's own among others", "aaaa11\nbbbb22\ncccc33\n",
       {"/morvane-session-gw-tet-sess-77\n", "/morvane-session-gw-tet-sess-7\n", "morvane-session-gw-tet-sess-7x\n"},
       "bbbb22", 2},
      {"a container gone since the lookup", "aaaa11\nbbbb22\n", {"", "morvane-session-gw-tet-sess-7\n"}, "bbbb22", 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRuntime runtime;
    runtime.Answer("ps.1.out", c.found);
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      // inspect.<n>.out answers the n-th inspect call, in the order the lookup listed the ids.
      runtime.Answer("inspect." + std::to_string(i + 1) + ".out", c.names[i]);
      if (c.names[i].empty()) runtime.Answer("inspect." + std::to_string(i + 1) + ".status", "125");
    }
    // The run's id is used only when nothing was reused; port.out serves either case.
    runtime.Answer("run.out", "deadbeef\n");
    runtime.Answer("port.out", EchoPortAnswer());
    std::string id = "n-" + std::to_string(++n);
    auto answer = server.CarrierDial(WebRequest(id, "sess-7"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, "");
    EXPECT_EQ(EchoThrough(id, "hello"), "hello");
    auto ports = runtime.CallsOf("port");
    ASSERT_EQ(ports.size(), 1u);
    // The id passed to port shows which container the dial went into.
    EXPECT_EQ(ports[0][1], c.reused.empty() ? "deadbeef" : c.reused);
    EXPECT_EQ(runtime.CallsOf("run").size(), c.reused.empty() ? 1u : 0u);
    EXPECT_EQ(runtime.CallsOf("inspect").size(), c.inspected);
  }
}

// A container that started but could not be made ready would be found by the next dial and
// taken as it is, published and with the session's password: it goes.
TEST_F(RuntimeFakeTest, ALaunchThatFailsAfterTheStartRemovesTheContainer) {
  LoadCarrierConfig("docker_network_enabled = true");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string status;
    std::vector<Args> removed;
    std::string logged = "";
  };
  // A failed network join removes by id; when the run's output has more than an id, the launch
  // fails to read it and removes by name; a failed removal is logged; a run that never started
  // leaves nothing to remove.
  const Case cases[] = {
      {"the network cannot be joined",
       {{"run.out", "deadbeef\n"}, {"network-connect.status", "1"}},
       "exit status 1",
       {{"rm", "-f", "deadbeef"}}},
      {"the start's output names no container",
       {{"run.out", "Trying to pull...\ndeadbeef\n"}},
       "invalid hexadecimal byte",
       {{"rm", "-f", "morvane-session-gw-tet-sess-7"}}},
      {"the removal fails too",
       {{"run.out", "deadbeef\n"}, {"network-connect.status", "1"}, {"rm.status", "1"}},
       "exit status 1",
       {{"rm", "-f", "deadbeef"}},
       "Could not remove container deadbeef: exit status 1"},
      {"no start succeeded", {{"run.status", "125"}, {"run.err", "Error: no such image\n"}}, "exit status 125", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder::Get().Clear();
    FakeRuntime runtime;
    // The network already exists, so none is created.
    runtime.Answer("network-inspect.out", "[{\"name\": \"kiosked\"}]\n");
    runtime.Answer("port.out", EchoPortAnswer());
    for (const auto& [part, text] : c.answers) runtime.Answer(part, text);
    auto answer = server.CarrierDial(WebRequest("r-" + std::to_string(++n), "sess-7"));
    ASSERT_TRUE(answer);
    // A failed launch answers with the plain dial reply, not the carrier dial reply a success
    // gets.
    EXPECT_EQ(answer->number, proto::MSG_DIAL_REPLY);
    EXPECT_NE(answer->Status.find(c.status), std::string::npos) << answer->Status;
    EXPECT_EQ(runtime.CallsOf("rm"), c.removed);
    if (!c.removed.empty()) {
      // The log names whichever id or name was given to rm.
      EXPECT_TRUE(LogRecorder::Get().Contains("Removing container " + c.removed[0][2] + ": its launch failed after it started: "))
          << LogRecorder::Get().All();
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << LogRecorder::Get().All();
    }
    // The environment file is removed on every failure path as well.
    EXPECT_TRUE(std::filesystem::is_empty("/opt/morvane/tmp"));
  }
}

TEST_F(RuntimeFakeTest, LaunchStartsOnAFreePortWithAPrivateEnvFile) {
  // additional_params splits at "; " into separate arguments; the default image has no tag, so the
  // release up to its first '-' is appended, as "1.2.3" from "1.2.3-rc".
  LoadCarrierConfig(R"(docker_network_enabled = true
additional_params = "--cpus=2; --memory=1g"
web_browsers.default = "reg.example/browser")",
                    "[web_container]\nweb_container_listen_port_min = 14002\nweb_container_listen_port_max = 14000\n");
  // With a file-transfer directory set, a per-session subdirectory is created and mounted as
  // Downloads with ":z".
  client->DockerFileTransferDirectory = "/opt/morvane/filetransfer";
  FakeRuntime runtime;
  runtime.Answer("network-inspect.out", "[{\"name\": \"kiosked\"}]\n");
  // The second ps call lists published ports; 14000 and 14001 are reported taken, in both forms a
  // runtime prints, so the launch publishes on 14002.
  runtime.Answer("ps.2.out", "'127.0.0.1:14000->3389/tcp'\n'0.0.0.0:14001->3389/tcp, :::14001->3389/tcp'\n");
  runtime.Answer("run.out", "deadbeef\n");
  runtime.Answer("port.out", EchoPortAnswer());
  auto request = WebRequest("d-2", "sess-7");
  auto answer = server.CarrierDial(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, "");
  EXPECT_EQ(EchoThrough("d-2", "hello"), "hello");

  auto runs = runtime.CallsOf("run");
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_GT(runs[0].size(), 3u);
  // The path right after --env-file, at index 2 of the run's arguments.
  std::string envFile = runs[0][2];
  EXPECT_EQ(envFile.rfind("/opt/morvane/tmp/.envfile-", 0), 0u) << envFile;
  std::string_view release = version::Version;
  std::string image = "reg.example/browser:" + std::string(release.substr(0, release.find('-')));
  EXPECT_EQ(runs[0], (Args{"run", "--env-file", envFile, "--rm", "--network", "bridge", "--name",
                           "morvane-session-gw-tet-sess-7", "-p", "127.0.0.1:14002:3389", "--cpus=2", "--memory=1g",
                           "--shm-size=1gb", "-v", "/opt/morvane/filetransfer/sess-7:/home/.morvane/Downloads:z", "-d",
                           image}));
  // The fake copies the file and its mode while run executes, since the carrier deletes the file
  // right after.
  EXPECT_EQ(runtime.File("envfile.mode"), "600");
  EXPECT_NE(runtime.File("envfile").find("\nMORVANE_PASSWORD=kiosk-secret\nMORVANE_SESSION=sess-7\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty("/opt/morvane/tmp"));
  EXPECT_TRUE(std::filesystem::is_directory("/opt/morvane/filetransfer/sess-7"));
  // Joining the "kiosked" network happens after the run, which itself starts on "bridge".
  EXPECT_EQ(runtime.CallsOf("network"),
            (std::vector<Args>{{"network", "inspect", "kiosked"},
                               {"network", "connect", "kiosked", "morvane-session-gw-tet-sess-7"}}));
  EXPECT_FALSE(LogRecorder::Get().Contains("kiosk-secret"));
}

TEST_F(RuntimeFakeTest, FailuresAnswerTheDialWithTheirText) {
  // The runtime's message for a port already published elsewhere; starts that fail with it are
  // retried on another port.
  const std::string taken = "Error: Bind for 127.0.0.1:14001 failed: port is already allocated\n";
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::pair<std::string, std::string>> answers;
    std::string session = "sess-7";
    std::string runtimePath = FakeRuntime::Path();
    std::string status;
    std::size_t runs = 0;
    std::string profile = "";
  };
  // Ports 14000 to 14020, 21 in all.
  const std::string range = "[web_container]\nweb_container_listen_port_min = 14000\nweb_container_listen_port_max = 14020\n";
  // Every invalid session identifier is refused before any runtime call. All starts taken: 11 runs
  // on 11 distinct ports. Any other failure: the second ends the launch. With taken ports on runs
  // 1 and 3 and plain failures on 2 and 4, the count of other failures reaches two at run 4.
  const Case cases[] = {
      {"missing runtime", "", {}, "sess-7", "/nonexistent/podman", "Docker command '/nonexistent/podman' is missing"},
      {"no runtime", "", {}, "sess-7", "",
       "Docker binary path not defined, please check your settings in /opt/morvane/etc/carrier-config.toml"},
      {"runtime does not answer", "", {{"version.status", "3"}}, "sess-7", FakeRuntime::Path(), "exit status 3"},
      {"space in the session", "", {}, "a b", FakeRuntime::Path(), "invalid container session identifier"},
      {"slash in the session", "", {}, "a/b", FakeRuntime::Path(), "invalid container session identifier"},
      {"empty session", "", {}, "", FakeRuntime::Path(), "invalid container session identifier"},
      {"parent as session", "", {}, "..", FakeRuntime::Path(), "invalid container session identifier"},
      {"shell in the session", "", {}, "x;reboot", FakeRuntime::Path(), "invalid container session identifier"},
      {"network cannot be made", "docker_network_enabled = true",
       {{"network-inspect.status", "1"}, {"network-create.status", "1"}}, "sess-7", FakeRuntime::Path(),
       "exit status 1"},
      {"bad subnet", "docker_network_enabled = true\ndocker_container_subnet_cidr = \"172.24.0.0/33\"",
       {{"network-inspect.status", "1"}}, "sess-7", FakeRuntime::Path(), "172.24.0.0/33"},
      {"port range below 1024", "", {}, "sess-7", FakeRuntime::Path(),
       "Invalid setting for web_container.web_container_listen_port_min"},
      {"every start finds its port taken", "", {{"run.status", "125"}, {"run.err", taken}}, "sess-7",
       FakeRuntime::Path(), "No container found. Launching new one.", 11},
      {"two other start failures", "", {{"run.status", "125"}, {"run.err", "Error: no such image\n"}}, "sess-7",
       FakeRuntime::Path(), "exit status 125", 2},
      {"taken ports do not count as failures", "",
       {{"run.status", "126"}, {"run.1.err", taken}, {"run.3.err", "listen tcp: bind: address already in use"}},
       "sess-7", FakeRuntime::Path(), "exit status 126", 4},
      {"undecodable profile", "", {}, "sess-7", FakeRuntime::Path(), "profile data", 0, "{\"Items\": ["},
  };
  for (const auto& c : cases) {
    std::string tables = range;
    // This case alone replaces the range with a minimum of 80.
    if (std::string(c.name) == "port range below 1024") tables = "[web_container]\nweb_container_listen_port_min = 80\n";
    LoadCarrierConfig(c.config, tables);
    FakeRuntime runtime;
    for (const auto& [part, text] : c.answers) runtime.Answer(part, text);
    // Each case sets the runtime path, empty or missing included, on the client directly.
    client->DockerBinaryPath = c.runtimePath;
    auto request = WebRequest(std::string("f-") + c.name, c.session);
    request.ProfileData.assign(c.profile.begin(), c.profile.end());
    auto answer = server.CarrierDial(request);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->number, proto::MSG_DIAL_REPLY) << c.name;
    EXPECT_NE(answer->Status.find(c.status), std::string::npos) << c.name << ": " << answer->Status;
    auto runs = runtime.CallsOf("run");
    EXPECT_EQ(runs.size(), c.runs) << c.name;
    std::set<std::string> ports;
    // In the command line the launch case pins, index 9 holds the -p mapping, so the set counts
    // the distinct ports tried.
    for (const auto& run : runs) ports.insert(run.at(9));
    if (c.runs == 11) {
      EXPECT_EQ(ports.size(), 11u) << "a taken port is not tried again";
    }
    if (c.status == "invalid container session identifier") {
      EXPECT_TRUE(runtime.Calls().empty()) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_empty("/opt/morvane/tmp")) << c.name;
    // Every failure also fails the dial's connection to the request's target, and says so in the
    // log.
    EXPECT_TRUE(LogRecorder::Get().Contains("Connection[f-" + std::string(c.name) + "]: connect to target tcp/app.example:443 failed: "))
        << c.name;
  }
}

TEST_F(RuntimeFakeTest, DebugOptionOnlyForPodman) {
  LoadCarrierConfig("");
  struct Case {
    bool podman;
    bool debug;
    bool added;
  };
  // --log-level=debug is added only when the runtime is podman and its debug logs are enabled.
  for (const auto& c : {Case{true, true, true}, Case{false, true, false}, Case{true, false, false}}) {
    FakeRuntime runtime;
    runtime.Answer("run.out", "abcd\n");
    containers::RuntimeSettings settings;
    settings.DockerBinaryPath = FakeRuntime::Path();
    settings.IsPodman = c.podman;
    settings.EnablePodmanDebugLogs = c.debug;
    containers::StartRequest start{"img:1", "morvane-session-gw-tet-x", "/opt/morvane/tmp/e", "", {14000, 14000}};
    // Starts the container directly, without a dial, and returns the run's standard output.
    auto [out, err] = devserver::RunSync(containers::runDockerContainer(settings, start));
    EXPECT_EQ(out, "abcd\n");
    auto runs = runtime.CallsOf("run");
    ASSERT_EQ(runs.size(), 1u);
    bool added = std::find(runs[0].begin(), runs[0].end(), "--log-level=debug") != runs[0].end();
    EXPECT_EQ(added, c.added) << c.podman << c.debug;
  }
}

TEST_F(RuntimeFakeTest, RequestWithoutAWebServiceIsAPlainDial) {
  LoadCarrierConfig("");
  client->DockerBinaryPath = "/nonexistent/podman";
  auto request = WebRequest("p-1", "sess-7");
  // No web service name: the request is dialled to its address and the runtime is never run, so
  // its missing path does no harm.
  request.WebServiceName = "";
  request.Address = echo.Address();
  auto answer = server.CarrierDial(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, proto::MSG_CARRIER_DIAL_REPLY);
  EXPECT_EQ(answer->Status, "");
  EXPECT_EQ(EchoThrough("p-1", "plain"), "plain");
  EXPECT_TRUE(LogRecorder::Get().Contains("Carrier dialed in, but not a web service request! Address: " + echo.Address()));
}

class RuntimeCommandTest : public testing::Test {
 protected:
  void SetUp() override {
    // Debug level, so the recorder sees debug messages of the commands.
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
    settings.DockerBinaryPath = FakeRuntime::Path();
  }
  containers::RuntimeSettings settings;
  FakeRuntime runtime;
};

TEST_F(RuntimeCommandTest, HangingRuntimeIsKilledWithItsGroup) {
  // The fake sleeps 60s against a 1s limit; the command must be killed with its process group and
  // the error must say so.
  settings.CommandLimit = 1s;
  runtime.Answer("version.sleep", "60");
  auto start = std::chrono::steady_clock::now();
  auto result = devserver::RunSync(containers::runDocker(settings, true, {"version"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(result.err.Message().find("ran longer than 1s and was killed"), std::string::npos) << result.err.Message();
  std::string pid = runtime.File("version.pid");
  ASSERT_FALSE(pid.empty());
  // The fake wrote its own pid, which must disappear after the kill.
  EXPECT_TRUE(Eventually([&] { return testsupport::ProcessGone(std::stoi(pid)); }));
}

TEST_F(RuntimeCommandTest, ChildInheritsOnlyTheStandardDescriptors) {
  // This descriptor would reach the child unless the launch closes everything above the standard
  // three; the fake writes the extra ones it sees, and "\n" means none.
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaked, 0);
  auto result = devserver::RunSync(containers::runDocker(settings, true, {"ps"}));
  ::close(leaked);
  EXPECT_FALSE(result.err);
  EXPECT_EQ(runtime.File("fds"), "\n");
}

// The second argument says whether the command must succeed: when it need not, a failure is no
// error and its partial output is dropped but its standard error kept.
TEST_F(RuntimeCommandTest, FailureIsAnErrorOnlyWhenItMustSucceed) {
  runtime.Answer("network-inspect.status", "1");
  runtime.Answer("network-inspect.out", "partial");
  runtime.Answer("network-inspect.err", "Error: network not found");
  auto optional = devserver::RunSync(containers::runDocker(settings, false, {"network", "inspect", "kiosked"}));
  EXPECT_FALSE(optional.err);
  EXPECT_EQ(optional.out, "");
  EXPECT_EQ(optional.errText, "Error: network not found");
  auto required = devserver::RunSync(containers::runDocker(settings, true, {"network", "inspect", "kiosked"}));
  EXPECT_EQ(required.err.Message(), "exit status 1");
  EXPECT_EQ(required.errText, "Error: network not found");
}

TEST_F(RuntimeCommandTest, VersionTextForStatusReports) {
  // The first answer condenses to client and server versions; the second, with 3000 '#' after it,
  // and the third, a failure, give an empty text, as does a missing binary.
  runtime.Answer("version.1.out", "Client:\n Version: 4.3.1\nServer:\n Version: 4.3.0\n");
  runtime.Answer("version.2.out", "Client:\n Version: 4.3.1\n" + std::string(3000, '#'));
  runtime.Answer("version.3.status", "1");
  auto version = [&] { return devserver::RunSync(containers::ResolveDockerVersion(FakeRuntime::Path(), 10s)); };
  EXPECT_EQ(version(), "Client: 4.3.1 Server: 4.3.0");
  EXPECT_EQ(version(), "");
  EXPECT_EQ(version(), "");
  EXPECT_EQ(devserver::RunSync(containers::ResolveDockerVersion("/nonexistent/docker", 10s)), "");
  EXPECT_TRUE(LogRecorder::Get().Contains("Docker/podman binary not found: /nonexistent/docker"));
}

TEST_F(RuntimeCommandTest, PortIsAskedForUntilTheContainerIsKnown) {
  // A short pause keeps the retries quick: two failures then an answer take 3 calls.
  settings.PortRetryPause = 10ms;
  runtime.Answer("port.1.status", "1");
  runtime.Answer("port.2.status", "1");
  runtime.Answer("port.out", "3389/tcp -> 127.0.0.1:14007\n");
  auto [port, err] = devserver::RunSync(containers::resolveContainerPort(settings, "abc123"));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(port, 14007);
  EXPECT_EQ(runtime.CallsOf("port").size(), 3u);

  // A new fake whose answers and recorded calls the runtime now sees; always failing, port is
  // asked 10 times and the last error comes back.
  FakeRuntime never;
  never.Answer("port.status", "1");
  auto failed = devserver::RunSync(containers::resolveContainerPort(settings, "abc123"));
  EXPECT_EQ(failed.err.Message(), "exit status 1");
  EXPECT_EQ(never.CallsOf("port").size(), 10u);
}

TEST_F(RuntimeCommandTest, ImagesInUseAreEmptyWhenTheApiCannotBeHad) {
  struct Case {
    const char* host;
    const char* logged;
  };
  // A client that could not be made is made again on the next call; the second is kept.
  const Case cases[] = {
      {"ftp://runtime.example", "Failed to create docker client: unable to parse docker host `ftp://runtime.example`"},
      {"unix:///nonexistent/api.sock", "Failed to get docker containers: "},
  };
  for (const auto& c : cases) {
    ::setenv("DOCKER_HOST", c.host, 1);
    EXPECT_TRUE(devserver::RunSync(containers::getDockerImagesInUse()).empty()) << c.host;
    EXPECT_TRUE(LogRecorder::Get().Contains(c.logged)) << c.host;
  }
  ::unsetenv("DOCKER_HOST");
}

// The API's answers as a runtime gives them: its version on /_ping, running containers as JSON.
void ServeRuntimeApi(testca::HttpsTestServer& api) {
  testca::TestResponse ping;
  // The version in the header makes the client ask for /v1.41/containers/json.
  ping.headers = {{"Api-Version", "1.41"}};
  ping.body = "OK";
  api.Serve("/_ping", ping);
  testca::TestResponse list;
  // Two containers share the Firefox image and one has no image, so two distinct images are
  // expected.
  list.body = R"([{"Id":"1","Image":"reg.example/firefox:1"},{"Id":"2","Image":"reg.example/chromium:1"},)"
              R"({"Id":"3","Image":"reg.example/firefox:1"},{"Id":"4"}])";
  api.Serve("/v1.41/containers/json", list);
}

TEST(ImagesInUseTest, DistinctImagesOverPlainTcpAfterAskingTheVersion) {
  testca::HttpsTestServer api("", "");
  ServeRuntimeApi(api);
  std::string host = "tcp://127.0.0.1:" + std::to_string(api.Port());
  auto [images, err] = devserver::RunSync(containers::ListImagesInUse({host, "", "", false}));
  ASSERT_FALSE(err) << err.Message();
  std::sort(images.begin(), images.end());
  EXPECT_EQ(images, (std::vector<std::string>{"reg.example/chromium:1", "reg.example/firefox:1"}));
  // The version is asked once when none is set.
  EXPECT_EQ(api.Hits("/_ping"), 1);

  auto pinned = devserver::RunSync(containers::ListImagesInUse({host, "1.41", "", false}));
  EXPECT_FALSE(pinned.err) << pinned.err.Message();
  EXPECT_EQ(api.Hits("/_ping"), 1) << "a set version is not asked for";
  // No handler serves /v1.99/..., so the server's 404 becomes the error.
  auto unknown = devserver::RunSync(containers::ListImagesInUse({host, "1.99", "", false}));
  EXPECT_EQ(unknown.err.Message(), "the runtime's API answered 404");
}

TEST(ImagesInUseTest, TlsWithTheCertificateDirectory) {
  const auto& ca = devserver::DevCa();
  testca::CertSpec serverSpec;
  serverSpec.subject = "/CN=runtime";
  serverSpec.ipAddresses = {"127.0.0.1"};
  auto serverCert = ca.Issue(serverSpec);
  testca::HttpsTestServer api(serverCert.PEM(), serverCert.KeyPEM());
  ServeRuntimeApi(api);
  testca::CertSpec clientSpec;
  clientSpec.subject = "/CN=agent";
  auto clientCert = ca.Issue(clientSpec);
  char dir[] = "/tmp/morvane-docker-certs-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the created path afterwards.
  ASSERT_TRUE(::mkdtemp(dir));
  std::ofstream(std::string(dir) + "/ca.pem") << ca.PEM();
  std::ofstream(std::string(dir) + "/cert.pem") << clientCert.PEM();
  std::ofstream(std::string(dir) + "/key.pem") << clientCert.KeyPEM();
  std::string host = "tcp://127.0.0.1:" + std::to_string(api.Port());

  auto verified = devserver::RunSync(containers::ListImagesInUse({host, "", dir, true}));
  EXPECT_FALSE(verified.err) << verified.err.Message();
  EXPECT_EQ(verified.value.size(), 2u);
  std::string named = "tcp://localhost:" + std::to_string(api.Port());
  // With verification on, "localhost" does not match the certificate's IP address and fails; with
  // it off the same host works.
  auto wrongName = devserver::RunSync(containers::ListImagesInUse({named, "", dir, true}));
  EXPECT_TRUE(wrongName.err) << "the certificate names 127.0.0.1 only";
  auto unchecked = devserver::RunSync(containers::ListImagesInUse({named, "", dir, false}));
  EXPECT_FALSE(unchecked.err) << unchecked.err.Message();
  auto plain = devserver::RunSync(containers::ListImagesInUse({host, "", "", false}));
  // No certificate directory means plain HTTP, which the TLS server does not answer.
  EXPECT_TRUE(plain.err) << "plain HTTP to a TLS server";
  std::filesystem::remove(std::string(dir) + "/key.pem");
  // Without key.pem the client's key pair cannot be loaded.
  auto noKey = devserver::RunSync(containers::ListImagesInUse({host, "", dir, true}));
  EXPECT_NE(noKey.err.Message().find("could not load X509 key pair"), std::string::npos) << noKey.err.Message();
  std::filesystem::remove_all(dir);
}

}  // namespace
