/*
 * Shared helpers for the extender component tests: seeded random bytes, SHA-256 hex digests,
 * polling waits for a condition or for the open descriptors to drop, and the RelayTest fixture.
 * RelayTest clears the log recorder and gives each test a development relay server and parameters
 * for client agent-7. Connect registers a client and spawns its Run loop on the shared io context.
 * It keeps the future so that teardown can Close the client and wait up to five seconds for the
 * loop to end.
 */
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extender/client.hpp"
#include "log_recorder.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "support/relay_client_params.hpp"
#include "support/relay_server.hpp"
#include "support/run_sync.hpp"

using namespace std::chrono_literals;

inline std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed = 1) {
  // The same seed always gives the same bytes, so tests can rebuild the expected data, and
  // different seeds give different streams.
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// SHA-256 over data fed in pieces.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Add(std::span<const std::uint8_t> data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static const char* hex = "0123456789abcdef";
    std::string out;
    // Each byte becomes two lowercase hex digits, high nibble first: 0xa5 gives "a5".
    for (unsigned i = 0; i < n; ++i) out += {hex[md[i] >> 4], hex[md[i] & 15]};
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

inline std::string Sha256(std::span<const std::uint8_t> data) {
  Digest d;
  d.Add(data);
  return d.Hex();
}

inline int OpenDescriptors() {
  int n = 0;
  // The count includes "." and ".." and the descriptor opendir itself holds, so it means something
  // only when compared with another count taken the same way.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Waits until the process has no more descriptors open than `baseline`.
inline bool DescriptorsBackTo(int baseline, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (OpenDescriptors() > baseline) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A registered client against the development server, its control loop running.
class RelayTest : public testing::Test {
 protected:
  RelayTest() { LogRecorder::Get().Clear(); }

  ~RelayTest() override {
    if (client) {
      devserver::RunSync(client->Close());
      // The result of Close is ignored, and a loop still running after five seconds is not waited
      // for any longer.
      running.wait_for(5s);
    }
  }

  extender::ClientParameters Params() {
    auto p = devserver::RelayClientParams(server, "agent-7");
    p.ServiceIdentifier = "1";
    p.UDPConnectionTimeout = 30s;
    return p;
  }

  void Connect(extender::ClientParameters p) {
    auto [c, err] = devserver::RunSync(extender::NewClient(std::move(p)));
    ASSERT_FALSE(err) << err.Message();
    client = c;
    running = boost::asio::co_spawn(net::Io(), client->Run(), boost::asio::use_future);
    ASSERT_TRUE(server.WaitRegistered());
  }
  void Connect() { Connect(Params()); }

  devserver::RelayServer server;
  std::shared_ptr<extender::Client> client;
  std::future<void> running;
};
