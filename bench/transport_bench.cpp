// WebSocket transport over TLS on loopback: throughput of 64 KiB binary messages both ways, and
// the memory an idle connection with a pending read costs. The development server runs in a
// child process, so the figures are the client's alone.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "net/ws_dial.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"
#include "wstransport/wstransport.hpp"

namespace {

namespace asio = boost::asio;
using devserver::Bytes;
using devserver::RunSync;
using wstransport::MessageType;
using wstransport::WsTransport;

constexpr std::size_t kMessageBytes = 64 * 1024;
constexpr int kBatch = 32;
constexpr int kIdleConnections = 200;

// The child's script: "up" reads a batch and answers "ack"; "down" sends a batch. Anything
// else is read and dropped, so idle connections stay open and answer pings and closes.
asio::awaitable<void> Serve(std::shared_ptr<devserver::Peer> peer) {
  std::vector<std::uint8_t> payload(kMessageBytes, 0xA5);
  while (true) {
    auto command = co_await peer->Read();
    if (command.ec) co_return;
    if (command.data == Bytes("down")) {
      for (int i = 0; i < kBatch; ++i) co_await peer->WriteBinary(payload);
    } else if (command.data == Bytes("up")) {
      for (int i = 0; i < kBatch; ++i) co_await peer->Read();
      co_await peer->WriteBinary(Bytes("ack"));
    }
  }
}

struct RemoteServer {
  std::string url;
  std::string caPem;
};

// Forks before the benchmark starts any thread. The child lives until the parent goes.
const RemoteServer& Server() {
  static const RemoteServer server = [] {
    int toParent[2], lifeline[2];
    if (pipe(toParent) != 0 || pipe(lifeline) != 0) std::abort();
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(toParent[0]);
      close(lifeline[1]);
      devserver::DevServer dev;
      dev.SetScript(Serve);
      std::string hello = dev.Url() + "\n" + dev.CaPem();
      if (write(toParent[1], hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) _exit(1);
      close(toParent[1]);
      char byte;
      while (read(lifeline[0], &byte, 1) > 0) {
      }
      _exit(0);
    }
    close(toParent[1]);
    close(lifeline[0]);
    std::string hello;
    char buffer[4096];
    for (ssize_t n; (n = read(toParent[0], buffer, sizeof buffer)) > 0;) hello.append(buffer, n);
    close(toParent[0]);
    std::size_t newline = hello.find('\n');
    if (newline == std::string::npos) std::abort();
    return RemoteServer{hello.substr(0, newline), hello.substr(newline + 1)};
  }();
  return server;
}

std::shared_ptr<net::WsDialer> Dialer() {
  static const auto dialer = [] {
    auto [d, err] = net::WsDialer::New({.trustAnchorPem = Server().caPem});
    if (err) std::abort();
    return d;
  }();
  return dialer;
}

std::shared_ptr<WsTransport> Connect(std::string* cipher = nullptr) {
  auto [connection, err] = RunSync(Dialer()->DialWebSocket(Server().url, {}));
  if (err) {
    std::fprintf(stderr, "dial: %s\n", err.Message().c_str());
    std::abort();
  }
  if (cipher) *cipher = SSL_get_cipher_name(connection.ws->next_layer().native_handle());
  return WsTransport::NewWsTransport(std::move(connection.ws));
}

asio::awaitable<bool> Upload(std::shared_ptr<WsTransport> t, const std::vector<std::uint8_t>& payload) {
  if (co_await t->WriteMessage(MessageType::Binary, Bytes("up"))) co_return false;
  for (int i = 0; i < kBatch; ++i) {
    if (co_await t->WriteMessage(MessageType::Binary, payload)) co_return false;
  }
  auto ack = co_await t->ReadMessage();
  co_return !ack.err;
}

asio::awaitable<bool> Download(std::shared_ptr<WsTransport> t) {
  if (co_await t->WriteMessage(MessageType::Binary, Bytes("down"))) co_return false;
  for (int i = 0; i < kBatch; ++i) {
    auto m = co_await t->ReadMessage();
    if (m.err || m.data.size() != kMessageBytes) co_return false;
  }
  co_return true;
}

void ClientToServer(benchmark::State& state) {
  std::string cipher;
  auto t = Connect(&cipher);
  std::vector<std::uint8_t> payload(kMessageBytes, 0x5A);
  for (auto _ : state) {
    if (!RunSync(Upload(t, payload))) state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMessageBytes);
  state.SetLabel(cipher);
  RunSync(t->Close());
}
BENCHMARK(ClientToServer)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

void ServerToClient(benchmark::State& state) {
  std::string cipher;
  auto t = Connect(&cipher);
  for (auto _ : state) {
    if (!RunSync(Download(t))) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kBatch * kMessageBytes);
  state.SetLabel(cipher);
  RunSync(t->Close());
}
BENCHMARK(ServerToClient)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2);

long ResidentBytes() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Open connections, each with a read waiting as a relay's has, and nothing else going on.
void IdleConnectionMemory(benchmark::State& state) {
  Connect().reset();  // the io threads and one-time state exist before the count starts
  for (auto _ : state) {
    malloc_trim(0);
    auto heapBefore = mallinfo2().uordblks;
    long residentBefore = ResidentBytes();
    std::vector<std::shared_ptr<WsTransport>> open;
    for (int i = 0; i < kIdleConnections; ++i) {
      auto t = Connect();
      asio::co_spawn(net::Io(), [t]() -> asio::awaitable<void> { co_await t->ReadMessage(); }, asio::detached);
      open.push_back(std::move(t));
    }
    usleep(200000);
    state.counters["heap_bytes_per_connection"] =
        static_cast<double>(mallinfo2().uordblks - heapBefore) / kIdleConnections;
    state.counters["rss_bytes_per_connection"] =
        static_cast<double>(ResidentBytes() - residentBefore) / kIdleConnections;
    for (auto& t : open) RunSync(t->Close());
  }
}
BENCHMARK(IdleConnectionMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
