#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/process/run_process.hpp"

// Podman on this host as tests and benchmarks use it: the executable, the test image under two
// browser names, and the runtime configuration this host needs.
namespace testcontainers {

inline constexpr const char* kPodman = "/usr/bin/podman";
inline const std::string kFirefoxImage = "localhost/morvane-test-firefox:1";
inline const std::string kChromiumImage = "localhost/morvane-test-chromium:1";

inline testsupport::ProcessResult Podman(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kPodman};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv, testsupport::EnvironmentWithout({}), std::chrono::seconds(60));
}

// Why podman cannot run containers here; empty when it can. Builds the test image once.
inline const std::string& PodmanUnusable() {
  static const std::string reason = [] {
    if (::access(kPodman, X_OK) != 0) return std::string("podman is not installed");
    auto info = Podman({"info", "--format", "{{.Host.OCIRuntime.Name}}"});
    if (info.status != 0) return "podman does not work here: " + info.err;
    auto built = testsupport::RunProcess({MORVANE_TEST_IMAGE_SCRIPT, kFirefoxImage, kChromiumImage},
                                         testsupport::EnvironmentWithout({}), std::chrono::seconds(120));
    if (built.status != 0) return "the test image could not be built: " + built.err;
    return std::string();
  }();
  return reason;
}

// What this host needs to run containers, given as the runtime's own configuration file (named by
// CONTAINERS_CONF for every runtime command from now on), so that the agent's command lines stay
// as they are.
inline void UseHostContainersConf(const std::string& path) {
  std::ofstream(path, std::ios::trunc) << "[containers]\n"
                                          "default_ulimits = [\"nofile=20000:20000\", \"nproc=32768:32768\"]\n"
                                          "[engine]\nruntime = \"runc\"\n";
  ::setenv("CONTAINERS_CONF", path.c_str(), 1);
}

// The Carrier settings every case starts from, in the private /opt/morvane: the agent "gw-test",
// no containers' network, the transfer user and group root. `extra` (which may set the first two
// itself) goes before the tables.
inline void LoadCarrierConfig(const std::string& extra, const std::string& tables = "") {
  std::string text = extra + "\n";
  if (extra.find("carrier_name") == std::string::npos) text += "carrier_name = \"gw-test\"\n";
  if (extra.find("docker_network_enabled") == std::string::npos) text += "docker_network_enabled = false\n";
  text += "[web_filetransfer]\nmorvane_user_id = 0\ndocker_group_id = 0\n" + tables;
  std::filesystem::create_directories("/opt/morvane/etc");
  std::ofstream("/opt/morvane/etc/carrier-test.toml", std::ios::trunc) << text;
  config::ReadSettings({"carrier-test"});
}

}  // namespace testcontainers
