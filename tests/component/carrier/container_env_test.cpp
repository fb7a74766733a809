// The environment file's text and the file itself.
#include <openssl/evp.h>

#include "carrier/container_env.hpp"
#include "carrier/env_file.hpp"
#include "carrier/host_ids.hpp"
#include "carrier_fixture.hpp"

namespace {

// Sizes the buffer at four characters for every started group of three input bytes, so "ab" gets
// 4*((2+2)/3) = 4; EVP_EncodeBlock adds no line breaks, and its return value trims the string to
// the characters it actually wrote.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())));
  return out;
}

// The value of each line, by name, and the names in order.
struct EnvText {
  // Keeps every name in the order it appears, duplicates included, so the order check below sees
  // repeats; values keeps only the last value given for a repeated name.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
};

EnvText Parse(const std::string& text) {
  EnvText env;
  for (std::string_view line : misc::SplitAll(text, '\n')) {
    if (line.empty()) continue;
    // With no '=' on the line, eq is npos: the name is the whole line and eq + 1 wraps to 0, so
    // the value is the whole line too.
    auto eq = line.find('=');
    env.names.emplace_back(line.substr(0, eq));
    env.values[env.names.back()] = std::string(line.substr(eq + 1));
  }
  return env;
}

class ContainerEnvTest : public CarrierTest {
 protected:
  // The aggregate's order is kiosk password, certificate file, key file; the cases below change
  // the first two as kioskPassword and certFile.
  carrier::ContainerEnvInputs Inputs() { return {"kiosk-pw", kCertFile, kKeyFile}; }
  std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }
};

TEST_F(ContainerEnvTest, EveryVariableInOrderWithItsForm) {
  LoadCarrierConfig("");
  auto request = WebRequest("d-1", "sess-1");
  request.BrowserKioskMode = true;
  request.BrowserPopups = true;
  carrier::ProfileData profile;
  profile.WebProxyCert = "PROXY CERT";
  profile.WebProxyAddr = "10.1.2.3";
  profile.RoleName = "auditor";
  // The second domain carries each of & < > " ', and the expected value shows them escaped as HTML
  // entities, with the domains joined by a comma.
  profile.AllowedDomains = {"a.example", "b&<c>\"'.example"};
  profile.Timezone = "Europe/Vienna";
  carrier::WebServiceObject item;
  item.Username = "anna";
  // A password with '=' and ':' checks that Parse splits at the first '=' and that the start page
  // carries the credentials as given.
  item.Password = "p=w:rd";
  item.AuthType = "BASIC";
  profile.Items = {item};

  auto [text, err] = carrier::BuildContainerEnv(request, profile, Inputs());
  ASSERT_FALSE(err) << err.Message();
  auto env = Parse(text);
  // Pins the order of all 28 names; four of them (the two navigation-bar switches, devtools and
  // web compatibility mode) are checked only here, not by value.
  EXPECT_EQ(env.names,
            (std::vector<std::string>{
                "MORVANE_USER", "MORVANE_PASSWORD", "MORVANE_SESSION", "MORVANE_WEBURL", "MORVANE_INPUT", "MORVANE_CERT",
                "PROXY_ADDRESS", "MORVANE_HTTP_PROXY_PORT", "MORVANE_HTTPS_PROXY_PORT", "MORVANE_WEBSOCKET_PROXY_PORT",
                "DISPLAY", "MORVANE_ENABLE_URLBAR", "MORVANE_ENABLE_NAVIBAR", "MORVANE_AUTOHIDE_NAVIBAR",
                "MORVANE_KIOSK_MODE", "MORVANE_ENABLE_DEVTOOLS", "MORVANE_ENABLE_POPUPS", "MORVANE_TRUSTED_CERT",
                "MORVANE_ROLE_NAME", "MORVANE_PROXY_ALLOWED_DOMAINS", "MORVANE_ENABLE_WEB_COMPATIBILITY_MODE",
                "MORVANE_FILE_TRANSFER_ENABLED", "HOST_OS_MORVANE_USER_ID", "HOST_OS_DOCKER_GROUP_ID", "MORVANE_RDP_CERT",
                "MORVANE_RDP_KEY", "TZ", "IDLE_TIME_LIMIT"}));
  // MORVANE_USER is the fixed kiosk user, not the item's username; the password comes from the
  // inputs, the certificates are Base64 of the files' bytes, and MORVANE_INPUT is Base64 of JSON
  // whose hostname is the start page's scheme and host.
  const std::map<std::string, std::string> want{
      {"MORVANE_USER", "kiosk"},
      {"MORVANE_PASSWORD", "kiosk-pw"},
      {"MORVANE_SESSION", "sess-1"},
      {"MORVANE_WEBURL", "https://anna:p=w:rd@wiki.example/start"},
      {"MORVANE_INPUT", Base64(R"({"input":[{"hostname":"https://wiki.example","url":"","username":"anna",)"
                               R"("password":"p=w:rd","usernameField":"","passwordField":""}]})")},
      {"MORVANE_CERT", Base64("PROXY CERT")},
      {"PROXY_ADDRESS", "10.1.2.3"},
      {"MORVANE_HTTP_PROXY_PORT", "18080"},
      {"MORVANE_HTTPS_PROXY_PORT", "18443"},
      {"MORVANE_WEBSOCKET_PROXY_PORT", "18444"},
      {"DISPLAY", ":10"},
      {"MORVANE_ENABLE_URLBAR", "false"},
      {"MORVANE_KIOSK_MODE", "true"},
      {"MORVANE_ENABLE_POPUPS", "true"},
      {"MORVANE_TRUSTED_CERT", ""},
      {"MORVANE_ROLE_NAME", "auditor"},
      {"MORVANE_PROXY_ALLOWED_DOMAINS", "a.example,b&amp;&lt;c&gt;&#34;&#39;.example"},
      {"MORVANE_FILE_TRANSFER_ENABLED", "true"},
      {"HOST_OS_MORVANE_USER_ID", "0"},
      {"HOST_OS_DOCKER_GROUP_ID", "0"},
      {"MORVANE_RDP_CERT", Base64(ReadFile(kCertFile))},
      {"MORVANE_RDP_KEY", Base64(ReadFile(kKeyFile))},
      {"TZ", "Europe/Vienna"},
      {"IDLE_TIME_LIMIT", "900"},
  };
  // operator[] yields an empty string for a name that is absent, so an empty expected value such
  // as MORVANE_TRUSTED_CERT relies on the order check above to prove the name is there.
  for (const auto& [name, value] : want) EXPECT_EQ(env.values[name], value) << name;
  // Building the environment also rewrites the request's start page to the one with the item's
  // credentials embedded.
  EXPECT_EQ(request.WebServiceURL, "https://anna:p=w:rd@wiki.example/start");
  EXPECT_FALSE(LogRecorder::Get().Contains("overridden from the carrier-config.toml"));
  // Neither the kiosk password nor the item's password may reach the log.
  for (const char* secret : {"kiosk-pw", "p=w:rd"}) EXPECT_FALSE(LogRecorder::Get().Contains(secret)) << secret;
}

TEST_F(ContainerEnvTest, ConfigurationOverridesTheServersSwitchesAndTimeZone) {
  // The web_container table turns kiosk mode off against the request and the URL bar on, and its
  // empty timezone takes precedence over the profile's "Europe/Vienna".
  LoadCarrierConfig("", "[web_container]\nkiosk_mode = false\nenable_urlbar = true\ntimezone = \"\"\n");
  auto request = WebRequest("d-2", "sess-2");
  request.BrowserKioskMode = true;
  carrier::ProfileData profile;
  profile.Timezone = "Europe/Vienna";
  // Disabled file transfers in the profile show up as MORVANE_FILE_TRANSFER_ENABLED=false.
  profile.DisableFileTransfers = true;
  auto [text, err] = carrier::BuildContainerEnv(request, profile, Inputs());
  ASSERT_FALSE(err) << err.Message();
  auto env = Parse(text);
  EXPECT_EQ(env.values["MORVANE_KIOSK_MODE"], "false");
  EXPECT_EQ(env.values["MORVANE_ENABLE_URLBAR"], "true");
  EXPECT_EQ(env.values["MORVANE_FILE_TRANSFER_ENABLED"], "false");
  // No items: the input list is empty and the start page stays without credentials.
  EXPECT_EQ(env.values["MORVANE_INPUT"], Base64(R"({"input":[]})"));
  EXPECT_EQ(env.values["MORVANE_WEBURL"], "https://wiki.example/start");
  auto host = carrier::resolveLocalTimezone();
  // With the timezone left empty, TZ is the host's own zone, or "UTC" when the host's zone cannot
  // be resolved.
  EXPECT_EQ(env.values["TZ"], host.err ? "UTC" : host.value);
  EXPECT_TRUE(LogRecorder::Get().Contains("user didn't pass a timezone; using carrier timezone instead"));
  EXPECT_TRUE(LogRecorder::Get().Contains("overridden from the carrier-config.toml"));
}

// Each case breaks one input; the error must contain the expected text and no environment text may
// come back, so nothing partial can reach a file.
TEST_F(ContainerEnvTest, RefusalsFailTheLaunch) {
  LoadCarrierConfig("");
  struct Case {
    const char* name;
    std::function<void(proto::CarrierDialRequest&, carrier::ContainerEnvInputs&)> change;
    std::string err;
  };
  // A line break (\n or \r) would let a value start a new variable, as "TZ=x" shows; an ESC
  // character and a 0xff byte are refused as well, and a missing certificate's error names its
  // path.
  const Case cases[] = {
      {"empty certificate", [](auto&, auto&) { std::ofstream(kCertFile, std::ios::trunc); },
       "container rdp certificate not available"},
      {"empty key", [](auto&, auto&) { std::ofstream(kKeyFile, std::ios::trunc); },
       "container rdp private key not available"},
      {"missing certificate", [](auto&, auto& in) { in.certFile = "/opt/morvane/carrier/none.crt"; },
       "/opt/morvane/carrier/none.crt"},
      {"line break in the start page", [](auto& r, auto&) { r.WebServiceURL = "https://a.example/\nTZ=x"; },
       "the value of MORVANE_WEBURL holds a line break"},
      {"line break in the password", [](auto&, auto& in) { in.kioskPassword = "a\rb"; },
       "the value of MORVANE_PASSWORD holds a line break"},
      {"escape sequence in the start page", [](auto& r, auto&) { r.WebServiceURL = "https://a.example/\x1b[2J"; },
       "the value of MORVANE_WEBURL holds a control character"},
      {"invalid UTF-8 in the password", [](auto&, auto& in) { in.kioskPassword = "pass\xffword"; },
       "the value of MORVANE_PASSWORD is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    // The first two cases truncate the certificate files, so each case writes them again before it
    // runs.
    WriteCertificateFiles();
    auto request = WebRequest("d-3", "sess-3");
    auto inputs = Inputs();
    c.change(request, inputs);
    // An empty profile: no items, no proxy, nothing that could fail on its own.
    auto [text, err] = carrier::BuildContainerEnv(request, {}, inputs);
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << c.name << ": " << err.Message();
    EXPECT_TRUE(text.empty()) << c.name;
  }
}

// The file is created under /opt/morvane/tmp with the ".envfile-" prefix and mode 0600, masked
// with 07777 so set-id and sticky bits would also show; it is removed when the object goes out of
// scope.
TEST_F(ContainerEnvTest, EnvFileIsNewPrivateAndGoesAway) {
  std::string path;
  {
    auto [file, err] = carrier::EnvFile::Create();
    ASSERT_FALSE(err) << err.Message();
    path = file->Path();
    EXPECT_EQ(path.rfind("/opt/morvane/tmp/.envfile-", 0), 0u) << path;
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_FALSE(file->Write("A=1\n"));
    EXPECT_EQ(ReadFile(path), "A=1\n");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // Without the directory, Create fails with an error naming the path prefix.
  std::filesystem::remove_all("/opt/morvane/tmp");
  auto [none, err] = carrier::EnvFile::Create();
  EXPECT_NE(err.Message().find("/opt/morvane/tmp/.envfile-"), std::string::npos) << err.Message();
}

// What a launch cut short left behind holds the kiosk password and the agent's private key.
TEST_F(ContainerEnvTest, StaleEnvFilesAreRemovedAndNothingElse) {
  const std::filesystem::path tmp = "/opt/morvane/tmp";
  std::filesystem::create_directories("/opt/morvane/outside");
  std::ofstream("/opt/morvane/outside/secret") << "kept";
  // A leftover with the prefix and a suffix is removed and its removal logged.
  std::ofstream(tmp / ".envfile-0123456789abcdef") << "MORVANE_PASSWORD=left\n";
  // A file named only by the prefix is removed too.
  std::ofstream(tmp / ".envfile-") << "";
  // A symlink bearing the prefix is itself removed while its target outside the directory keeps
  // its content.
  std::filesystem::create_symlink("/opt/morvane/outside/secret", tmp / ".envfile-link");
  // Names without the leading dot or without the prefix are left alone.
  std::ofstream(tmp / "envfile-not-hidden") << "kept";
  std::ofstream(tmp / "other") << "kept";
  carrier::RemoveStaleEnvFiles();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"envfile-not-hidden", "other"}));
  EXPECT_EQ(ReadFile("/opt/morvane/outside/secret"), "kept");
  EXPECT_TRUE(LogRecorder::Get().Contains("Removed the environment file /opt/morvane/tmp/.envfile-0123456789abcdef of a launch cut short"));

  std::filesystem::remove_all(tmp);
  // With the directory gone, RemoveStaleEnvFiles must not log a failure to open it.
  carrier::RemoveStaleEnvFiles();
  EXPECT_FALSE(LogRecorder::Get().Contains("open /opt/morvane/tmp")) << "a missing directory fails the launches";
}

}  // namespace
