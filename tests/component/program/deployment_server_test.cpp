/*
 * Checks how listenHostDeploymentRequests starts: it waits for the certificate pair while logging
 * the wait once, and a listen address without a port ends the process. Each case runs in a
 * death-test child that writes its own settings and reports through stderr and its exit code.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "component/extender/log_recorder.hpp"
#include "config/config.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "program/deployment_server.hpp"
#include "support/agent/agent_server.hpp"
#include "support/free_port.hpp"

namespace {

using namespace std::chrono_literals;

void LoadSettings(const std::string& address) {
  std::filesystem::create_directories("/opt/morvane/etc");
  std::ofstream("/opt/morvane/etc/deploy-test.toml", std::ios::trunc)
      << "host_deployment_listen_address = \"" << address << "\"\nmorvane_public_endpoint = \"127.0.0.1:1\"\n";
  config::ReadSettings({"deploy-test"});
}

// Runs in the death test's child: the files appear six seconds after the start, between the
// second and the third check.
[[noreturn]] void WaitForLateCertificate() {
  unsigned short port = testsupport::FreeLoopbackPort();
  LoadSettings("127.0.0.1:" + std::to_string(port));
  net::StartIoThreads();
  auto& log = LogRecorder::Get();
  const std::string cert = "/opt/morvane/deploy.crt";
  const std::string key = "/opt/morvane/deploy.key";
  // Removed first so the pair can appear only through the writer.
  std::filesystem::remove(cert);
  std::filesystem::remove(key);
  auto issued = devserver::DevCa().Issue({});
  std::thread writer([&] {
    // Six seconds falls between the second and third check; the expected return after 10 s fits
    // checks at 0, 5 and 10 seconds.
    std::this_thread::sleep_for(6s);
    std::ofstream(key) << issued.KeyPEM();
    std::ofstream(cert) << issued.PEM();
  });
  auto start = std::chrono::steady_clock::now();
  program::listenHostDeploymentRequests(cert, key);
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  writer.join();
  log.WaitFor("Listening host deployment requests at 127.0.0.1:" + std::to_string(port));
  const std::string waiting = "Waiting for tls certificate...";
  std::size_t waits = 0;
  std::string all = log.All();
  // Counts every place the wait line starts; one means the repeated checks logged it once.
  for (auto at = all.find(waiting); at != std::string::npos; at = all.find(waiting, at + 1)) ++waits;
  std::fprintf(stderr, "waits logged: %zu, returned after %lld s\n", waits, static_cast<long long>(took.count()));
  // Ends the child at once with code 0 for the parent to match, skipping destructors while io
  // threads still run.
  std::_Exit(0);
}

TEST(DeploymentServerTest, WaitsForTheCertificateWithOneLogLine) {
  EXPECT_EXIT(WaitForLateCertificate(), testing::ExitedWithCode(0), "waits logged: 1, returned after 10 s");
}

TEST(DeploymentServerTest, AnAddressWithoutAPortEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        LoadSettings("127.0.0.1");
        logging::SetShouldWeLogToStdout(true);
        program::listenHostDeploymentRequests("/opt/morvane/none.crt", "/opt/morvane/none.key");
        std::fprintf(stderr, "still running\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(1), "\\[ERROR\\] Invalid host_deployment_listen_address\n$");
}

}  // namespace
