#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carrier/web_app_dial.hpp"
#include "component/extender/log_recorder.hpp"
#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "misc/text/text.hpp"
#include "net/runtime.hpp"
#include "support/containers/podman_host.hpp"
#include "support/private_opt.hpp"
#include "support/relay_client_params.hpp"
#include "support/relay_server.hpp"
#include "support/run_sync.hpp"
#include "support/web_request.hpp"

using namespace std::chrono_literals;
namespace proto = extender_protocol;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

using devserver::WebRequest;
using testcontainers::LoadCarrierConfig;

// The scripted runtime's plan directory and what its calls left there.
class FakeRuntime {
 public:
  FakeRuntime() {
    char dir[] = "/tmp/morvane-fake-runtime-XXXXXX";
    dir_ = ::mkdtemp(dir);
    ::setenv("FAKE_RUNTIME_PLAN", dir_.c_str(), 1);
  }
  ~FakeRuntime() {
    ::unsetenv("FAKE_RUNTIME_PLAN");
    std::filesystem::remove_all(dir_);
  }
  static std::string Path() { return MORVANE_FAKE_RUNTIME; }

  // One part of an answer, such as "run.status" or "ps.2.out".
  void Answer(const std::string& part, const std::string& text) const {
    std::ofstream(dir_ + "/" + part, std::ios::trunc) << text;
  }
  // The argument lists of the calls so far.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> calls;
    std::string text = ReadFile(dir_ + "/calls");
    for (std::string_view line : misc::SplitAll(text, '\n')) {
      if (line.empty()) continue;
      calls.emplace_back();
      for (auto arg : misc::SplitAll(line, '\x1f')) calls.back().emplace_back(arg);
    }
    return calls;
  }
  // The calls whose first argument is `command`.
  std::vector<std::vector<std::string>> CallsOf(const std::string& command) const {
    std::vector<std::vector<std::string>> found;
    for (auto& call : Calls()) {
      if (!call.empty() && call[0] == command) found.push_back(call);
    }
    return found;
  }
  std::string File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }

 private:
  std::string dir_;
};

// A registered relay client against the development server, its control loop running, set up
// as the Carrier sets up its clients.
class CarrierTest : public testing::Test {
 protected:
  static constexpr const char* kCertFile = "/opt/morvane/carrier/gw.crt";
  static constexpr const char* kKeyFile = "/opt/morvane/carrier/gw.key";

  void SetUp() override {
    if (!testsupport::EmptyPrivateOpt()) GTEST_SKIP() << testsupport::kNotPrivateOpt;
    // Launch steps are logged at DEBUG.
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
    std::filesystem::create_directories("/opt/morvane/tmp");
    WriteCertificateFiles();
    auto files = std::make_shared<filetransfer::Notifier>();
    extender::RegisterHandler(proto::MSG_CARRIER_DIAL, carrier::CarrierDialDispatchEntry(files));
  }

  static void WriteCertificateFiles() {
    std::filesystem::create_directories("/opt/morvane/carrier");
    std::ofstream(kCertFile, std::ios::trunc) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    std::ofstream(kKeyFile, std::ios::trunc) << "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  }

  void TearDown() override {
    if (client) {
      devserver::RunSync(client->Close());
      running.wait_for(5s);
    }
  }

  void Connect(const std::string& runtimePath, bool podman = false) {
    auto p = devserver::RelayClientParams(server, "agent-7");
    p.ServiceIdentifier = "1";
    p.UDPConnectionTimeout = 30s;
    auto [c, err] = devserver::RunSync(extender::NewClient(std::move(p)));
    ASSERT_FALSE(err) << err.Message();
    client = c;
    client->IsPodman = podman;
    client->DockerBinaryPath = runtimePath;
    client->DockerContainerCertFileName = kCertFile;
    client->DockerContainerKeyFileName = kKeyFile;
    running = boost::asio::co_spawn(net::Io(), client->Run(), boost::asio::use_future);
    ASSERT_TRUE(server.WaitRegistered());
  }

  // Sends `data` on the dial's data connection and reads as many bytes back.
  std::string EchoThrough(const std::string& id, const std::string& data) {
    auto connection = server.Data(id);
    if (!connection) return "no data connection";
    connection->Send({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    std::string echoed;
    while (echoed.size() < data.size()) {
      auto got = connection->Receive(10s);
      if (!got) break;
      echoed.append(got->begin(), got->end());
    }
    return echoed;
  }

  devserver::RelayServer server;
  std::shared_ptr<extender::Client> client;
  std::future<void> running;
};
