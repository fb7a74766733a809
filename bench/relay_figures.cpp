// Figures of the relay client against the development server, which runs in a child process
// together with a TCP target, so that what is measured is the agent alone:
//   1. throughput of one TCP relay both ways, beside one WebSocket client feeding the server
//      directly, with the same server code on the other end;
//   2. resident memory with 1,000 and with as many idle TCP relays as the descriptor limit
//      allows (10,000 when RLIMIT_NOFILE can be raised above 20,100);
//   3. dial rate and MSG_DIAL to MSG_DIAL_REPLY latency, one at a time and 16 in flight,
//      measured on the server side;
//   4. the floor under the CPU per GiB: what the kernel and the cipher alone cost here;
//   5. the aggregate throughput of 8 and of 64 relays moving data at once, and the memory that
//      relays keep when they idle after carrying bulk data.
//   With a third argument, the agent's process also serves its metrics on that address
//   ("127.0.0.1:9464"), so that the figures can be taken while something scrapes them.
// Usage: relay_figures [--single] [MiB per throughput run, default 512]
//                      [dials one at a time, default 2000] [metrics listen address]
//   --single runs the single relay's throughput alone, without the direct client.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "heaptrim/allocator_thresholds.hpp"
#include "heaptrim/descriptor_states.hpp"
#include "logging/logging.hpp"
#include "metrics/listen_address.hpp"
#include "metrics/listener.hpp"
#include "net/endpoint_text.hpp"
#include "net/runtime.hpp"
#include "net/ws_dial.hpp"
#include "process_figures.hpp"
#include "relay_floor.hpp"
#include "run_counters.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "support/dev_server.hpp"
#include "support/loopback_peers.hpp"
#include "support/run_sync.hpp"
#include "wstransport/async_lock.hpp"
#include "wstransport/wstransport.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using clock_type = std::chrono::steady_clock;
using devserver::Bytes;
using devserver::Peer;
using tcp = asio::ip::tcp;

constexpr std::size_t kMessage = 65536;
constexpr const char* kBase = "/extender-service";

std::uint64_t ParseSize(const std::string& text) { return std::stoull(text); }

using benchsupport::CpuSeconds;

// ---- The child: development server, server side of dials, and a TCP target that holds
// ---- every connection it accepts.
class Child {
 public:
  Child() : target_(targetIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::string Hello() {
    return dev_.Url(kBase) + "\n" + std::to_string(target_.local_endpoint().port()) + "\n" + dev_.CaPem();
  }

  void Start() {
    dev_.SetScript([this](std::shared_ptr<Peer> peer) { return Serve(std::move(peer)); });
    asio::co_spawn(targetIo_, AcceptTargets(), asio::detached);
    targetThread_ = std::thread([this] { targetIo_.run(); });
  }

  // One command line from the parent, run on the server's thread; the answer is one line.
  std::string Command(const std::string& line) {
    if (line == "release") {
      return asio::co_spawn(targetIo_, Release(), asio::use_future).get();
    }
    asio::any_io_executor ex;
    for (int wait = 0; !ex && wait < 500; ++wait) {
      {
        std::lock_guard lock(m_);
        if (control_) ex = control_->Executor();
      }
      if (!ex) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ex) return "no control connection";
    return asio::co_spawn(ex, Run(line), asio::use_future).get();
  }

 private:
  asio::awaitable<std::string> Release() {
    held_.clear();
    co_return "ok";
  }

  asio::awaitable<void> AcceptTargets() {
    while (true) {
      auto [ec, socket] = co_await target_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held_.push_back(std::move(socket));
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<Peer> peer) {
    std::string path = peer->request().path;
    if (path == kBase) co_return co_await ServeControl(peer);
    if (path == "/direct") co_return co_await ServeDirect(peer);
    std::string id = path.substr(std::string(kBase).size() + 1);
    auto first = co_await peer->Read();
    if (first.ec) co_return;
    if (peer->TlsResumed()) ++resumed_;
    ++dataConnections_;
    proto::TargetRegistrationReply registered{1, true, ""};
    auto payload = secsh::Marshal(registered).value;
    co_await peer->WriteControl(proto::MSG_TARGET_REGISTER_REPLY, payload);
    co_await ServeData(peer, id);
  }

  asio::awaitable<void> ServeControl(std::shared_ptr<Peer> peer) {
    auto first = co_await peer->Read();
    if (first.ec) co_return;
    proto::RegistrationReply registered{1, true, "", {}, "", ""};
    auto payload = secsh::Marshal(registered).value;
    co_await peer->WriteControl(proto::MSG_REGISTER_REPLY, payload);
    {
      // Only once the reply's write has completed may commands write on the connection.
      std::lock_guard lock(m_);
      controlWrites_ = std::make_unique<wstransport::AsyncLock>(peer->Executor());
      control_ = peer;
    }
    while (true) {
      auto received = co_await peer->Read();
      if (received.ec) co_return;
      if (received.data.size() < 5 || received.data[0] != proto::MSG_DIAL_REPLY) continue;
      proto::DialReply reply;
      if (secsh::Unmarshal(std::span(received.data).subspan(5), reply)) continue;
      if (auto it = pending_.find(reply.ID); it != pending_.end()) {
        it->second->try_send(boost::system::error_code(), reply.Status);
        pending_.erase(it);
      }
    }
  }

  // "sink-N-x": reads N bytes, then answers "ack". "source-N-x": sends N bytes; "go-source-N-x"
  // the same once the target has sent something. "both-N-x": the sink, the source, and a close
  // once the target has sent something again. Others stay idle until the agent closes, or are
  // closed at once ("drop-x").
  static asio::awaitable<void> ServeData(std::shared_ptr<Peer> peer, std::string id) {
    // Sizes are worked out before the co_await: g++ 12 mishandles temporaries inside one.
    if (id.starts_with("sink-")) {
      std::uint64_t n = ParseSize(id.substr(5));
      co_await Sink(peer, n);
    } else if (id.starts_with("source-")) {
      std::uint64_t n = ParseSize(id.substr(7));
      co_await Source(peer, n);
    } else if (id.starts_with("go-source-")) {
      std::uint64_t n = ParseSize(id.substr(10));
      if ((co_await peer->Read()).ec) co_return;
      co_await Source(peer, n);
    } else if (id.starts_with("both-")) {
      std::uint64_t n = ParseSize(id.substr(5));
      co_await Sink(peer, n);
      co_await Source(peer, n);
      if (!(co_await peer->Read()).ec) co_await peer->Close(1000);
      co_return;
    } else if (id.starts_with("drop-")) {
      co_await peer->Close(1000);
      co_return;
    }
    while (!(co_await peer->Read()).ec) {
    }
  }

  static asio::awaitable<void> Sink(std::shared_ptr<Peer> peer, std::uint64_t n) {
    for (std::uint64_t got = 0; got < n;) {
      auto m = co_await peer->Read();
      if (m.ec) co_return;
      got += m.data.size();
    }
    auto ack = Bytes("ack");
    co_await peer->WriteBinary(ack);
  }

  static asio::awaitable<void> Source(std::shared_ptr<Peer> peer, std::uint64_t n) {
    std::vector<std::uint8_t> chunk(kMessage, 0x3c);
    for (std::uint64_t sent = 0; sent < n; sent += chunk.size()) {
      auto part = std::span(chunk).first(std::min<std::uint64_t>(chunk.size(), n - sent));
      if (co_await peer->WriteBinary(part)) co_return;
    }
  }

  // The same sink and source for a client of the server itself: "sink N" and "source N".
  static asio::awaitable<void> ServeDirect(std::shared_ptr<Peer> peer) {
    while (true) {
      auto command = co_await peer->Read();
      if (command.ec) co_return;
      std::string text(command.data.begin(), command.data.end());
      std::uint64_t n = text.find(' ') == std::string::npos ? 0 : ParseSize(text.substr(text.find(' ') + 1));
      if (text.starts_with("sink ")) co_await Sink(peer, n);
      if (text.starts_with("source ")) co_await Source(peer, n);
    }
  }

  using Reply = asio::experimental::channel<void(boost::system::error_code, std::string)>;

  // One dial: MSG_DIAL out, the reply's status back, and how long it took.
  asio::awaitable<std::pair<std::string, double>> Dial(std::string id, std::string address) {
    auto reply = std::make_shared<Reply>(control_->Executor(), 1);
    pending_[id] = reply;
    auto start = clock_type::now();
    auto limit = std::make_shared<asio::steady_timer>(control_->Executor(), std::chrono::seconds(10));
    limit->async_wait([reply, limit](boost::system::error_code ec) {
      if (!ec) reply->try_send(boost::system::error_code(), "no reply within 10 s");
    });
    proto::DialRequest request{1, id, "tcp", address};
    auto payload = secsh::Marshal(request).value;
    {
      // One write at a time on the connection, whatever the number of dials in flight.
      co_await controlWrites_->Lock();
      wstransport::AsyncLock::Held held(*controlWrites_);
      co_await control_->WriteControl(proto::MSG_DIAL, payload);
    }
    auto [ec, status] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
    limit->cancel();
    pending_.erase(id);
    double us = std::chrono::duration<double, std::micro>(clock_type::now() - start).count();
    co_return std::make_pair(ec ? std::string("no reply") : status, us);
  }

  // "dial ID ADDRESS" answers "ok" or the status; "dials COUNT INFLIGHT PREFIX ADDRESS" answers
  // "FAILED SECONDS P50_US P99_US RESUMED SERVER_CPU_MS_PER_DIAL"; "target" answers the child's target address.
  asio::awaitable<std::string> Run(std::string line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "dial") {
      std::string id, address;
      in >> id >> address;
      auto [status, us] = co_await Dial(id, address);
      co_return status.empty() ? "ok" : status;
    }
    if (verb == "dials") {
      int count = 0, inflight = 0;
      std::string prefix, address;
      in >> count >> inflight >> prefix >> address;
      resumed_ = dataConnections_ = 0;
      double cpu = CpuSeconds(RUSAGE_SELF);
      std::vector<double> latencies;
      int failed = 0, next = 0;
      auto start = clock_type::now();
      auto worker = [&]() -> asio::awaitable<void> {
        while (next < count) {
          std::string id = prefix + std::to_string(next++);
          auto [status, us] = co_await Dial(id, address);
          if (!status.empty() && ++failed <= 3) std::fprintf(stderr, "dial %s: %s\n", id.c_str(), status.c_str());
          latencies.push_back(us);
        }
      };
      auto ex = control_->Executor();
      auto done = std::make_shared<Reply>(ex, inflight);
      for (int i = 0; i < inflight; ++i) {
        asio::co_spawn(ex, worker(), [done](std::exception_ptr) { done->try_send(boost::system::error_code(), ""); });
      }
      for (int i = 0; i < inflight; ++i) co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
      double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      std::sort(latencies.begin(), latencies.end());
      auto at = [&](double q) { return latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
      std::ostringstream out;
      out << failed << " " << seconds << " " << at(0.5) << " " << at(0.99) << " " << resumed_ << "/" << dataConnections_
          << " " << (CpuSeconds(RUSAGE_SELF) - cpu) / count * 1000;
      co_return out.str();
    }
    co_return "unknown command";
  }

  devserver::DevServer dev_;
  asio::io_context targetIo_;
  tcp::acceptor target_;
  std::thread targetThread_;
  std::vector<tcp::socket> held_;
  std::mutex m_;
  std::shared_ptr<Peer> control_;  // set under m_, then used on the server's thread only
  std::unique_ptr<wstransport::AsyncLock> controlWrites_;
  std::map<std::string, std::shared_ptr<Reply>> pending_;
  int resumed_ = 0;
  int dataConnections_ = 0;
};

// ---- The parent side.
struct Remote {
  std::string url;
  std::string targetAddress;
  std::string caPem;
  FILE* commands = nullptr;
  FILE* answers = nullptr;

  std::string Ask(const std::string& line) {
    std::fprintf(commands, "%s\n", line.c_str());
    std::fflush(commands);
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, answers)) return "child gone";
    std::string answer(buffer);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }
};

Remote StartChild() {
  int hello[2], commands[2], answers[2];
  if (pipe(hello) || pipe(commands) || pipe(answers)) std::abort();
  if (fork() == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(hello[0]);
    close(commands[1]);
    close(answers[0]);
    Child child;
    child.Start();
    std::string text = child.Hello();
    if (write(hello[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    close(hello[1]);
    FILE* in = fdopen(commands[0], "r");
    FILE* out = fdopen(answers[1], "w");
    char line[512];
    while (std::fgets(line, sizeof line, in)) {
      std::string command(line);
      command.pop_back();
      std::fprintf(out, "%s\n", child.Command(command).c_str());
      std::fflush(out);
    }
    _exit(0);
  }
  close(hello[1]);
  close(commands[0]);
  close(answers[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(hello[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(hello[0]);
  Remote r;
  std::size_t a = text.find('\n'), b = text.find('\n', a + 1);
  r.url = text.substr(0, a);
  r.targetAddress = "127.0.0.1:" + text.substr(a + 1, b - a - 1);
  r.caPem = text.substr(b + 1);
  r.commands = fdopen(commands[1], "w");
  r.answers = fdopen(answers[0], "r");
  return r;
}

double MiBps(std::uint64_t bytes, clock_type::duration d) {
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// CPU time of the process less that of the calling thread, which plays the target.
double OthersCpu() { return CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD); }

// A run's rate and the CPU its client side (agent or direct client) spent per GiB moved; for a
// single relay, also its system calls, context switches and allocations.
struct Figure {
  double mibps = 0;
  double cpuPerGiB = 0;
  benchsupport::RunCounts counts;
  std::uint64_t bytes = 0;
};

// A relay dialled by the server to `target`, which is a listening socket of this process: the
// target's end of it, blocking.
testsupport::Fd OpenRelay(Remote& remote, testsupport::StreamPeer& target, const std::string& id) {
  std::thread dial([&] {
    std::string answer = remote.Ask("dial " + id + " " + target.Address());
    if (answer != "ok") std::fprintf(stderr, "dial %s: %s\n", id.c_str(), answer.c_str());
  });
  testsupport::Fd fd = target.Accept();
  dial.join();
  return fd;
}

// Sends `bytes` to the server and waits for its "ack"; or takes `bytes` from it.
bool Move(int fd, bool up, std::uint64_t bytes) {
  std::vector<std::uint8_t> buffer(1 << 20, 0x7e);
  if (up) {
    for (std::uint64_t sent = 0; sent < bytes;) {
      ssize_t n = ::send(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - sent), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += n;
    }
    char ack[3];
    return ::recv(fd, ack, sizeof ack, MSG_WAITALL) == 3;
  }
  for (std::uint64_t got = 0; got < bytes;) {
    ssize_t n = ::recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), bytes - got), 0);
    if (n <= 0) return false;
    got += n;
  }
  return true;
}

std::string RelayId(const char* kind, std::uint64_t bytes, int run, int relay = 0) {
  return std::string(kind) + std::to_string(bytes) + "-" + std::to_string(run) + "." + std::to_string(relay);
}

// A throughput run of one relay.
Figure RelayRun(Remote& remote, testsupport::StreamPeer& target, bool up, std::uint64_t bytes, int run) {
  testsupport::Fd fd = OpenRelay(remote, target, RelayId(up ? "sink-" : "source-", bytes, run));
  benchsupport::RunCounters counters;
  double cpu = OthersCpu();
  auto start = clock_type::now();
  if (!Move(fd.get(), up, bytes)) return {};
  auto elapsed = clock_type::now() - start;
  double cpuPerGiB = (OthersCpu() - cpu) * (1 << 30) / bytes;
  return {MiBps(bytes, elapsed), cpuPerGiB, counters.Stop(), bytes};
}

// `relays` relays moving `bytes` between them at once, each from a thread of its own: their
// aggregate rate, and the CPU of the process less that of those threads per GiB.
Figure ConcurrentRun(Remote& remote, testsupport::StreamPeer& target, bool up, std::uint64_t bytes, int relays,
                     int run) {
  std::uint64_t share = bytes / relays;
  std::vector<testsupport::Fd> fds;
  for (int i = 0; i < relays; ++i) {
    fds.push_back(OpenRelay(remote, target, RelayId(up ? "sink-" : "go-source-", share, run, i)));
  }
  std::vector<double> targetCpu(relays);
  std::atomic<bool> failed = false;
  double cpu = CpuSeconds(RUSAGE_SELF);
  auto start = clock_type::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < relays; ++i) {
    threads.emplace_back([&, i] {
      double own = CpuSeconds(RUSAGE_THREAD);
      if (!up && ::send(fds[i].get(), "g", 1, MSG_NOSIGNAL) != 1) failed = true;
      if (!Move(fds[i].get(), up, share)) failed = true;
      targetCpu[i] = CpuSeconds(RUSAGE_THREAD) - own;
    });
  }
  for (auto& t : threads) t.join();
  auto elapsed = clock_type::now() - start;
  if (failed) return {};
  double agentCpu = CpuSeconds(RUSAGE_SELF) - cpu;
  for (double c : targetCpu) agentCpu -= c;
  return {MiBps(share * relays, elapsed), agentCpu * (1 << 30) / (share * relays), {}, share * relays};
}

// Bytes the process holds on its heap, freed memory that the allocator keeps left out.
double HeapKiB() {
  struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1024;
}

// Heap per relay of `relays` idle relays, fresh and again after each has carried `bytes` each way.
std::pair<double, double> IdleAfterBulk(Remote& remote, testsupport::StreamPeer& target, int relays,
                                        std::uint64_t bytes) {
  auto settled = [] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return HeapKiB();
  };
  double before = settled();
  std::vector<testsupport::Fd> fds;
  for (int i = 0; i < relays; ++i) fds.push_back(OpenRelay(remote, target, RelayId("both-", bytes, 0, i)));
  double fresh = settled();
  for (auto& fd : fds) {
    if (!Move(fd.get(), true, bytes) || !Move(fd.get(), false, bytes)) std::fprintf(stderr, "bulk relay failed\n");
  }
  double after = settled();
  // The server closes each relay once it has heard from the target again.
  for (auto& fd : fds) {
    char buffer[16];
    if (::send(fd.get(), "x", 1, MSG_NOSIGNAL) == 1) ::recv(fd.get(), buffer, sizeof buffer, 0);
  }
  return {(fresh - before) / relays, (after - before) / relays};
}

Figure DirectRun(Remote& remote, bool up, std::uint64_t bytes) {
  auto [dialer, err] = net::WsDialer::New({.trustAnchorPem = remote.caPem});
  if (err) std::abort();
  std::string url = remote.url.substr(0, remote.url.size() - std::string(kBase).size()) + "/direct";
  auto [connection, dialErr] = devserver::RunSync(dialer->DialWebSocket(url, {}));
  if (dialErr) std::abort();
  auto t = wstransport::WsTransport::NewWsTransport(std::move(connection.ws));
  auto work = [t, up, bytes]() -> asio::awaitable<clock_type::duration> {
    using wstransport::MessageType;
    std::string command = std::string(up ? "sink " : "source ") + std::to_string(bytes);
    auto commandBytes = Bytes(command);
    co_await t->WriteMessage(MessageType::Binary, commandBytes);
    auto start = clock_type::now();
    if (up) {
      std::vector<std::uint8_t> chunk(kMessage, 0x7e);
      for (std::uint64_t sent = 0; sent < bytes; sent += chunk.size()) co_await t->WriteMessage(MessageType::Binary, chunk);
      co_await t->ReadMessage();
    } else {
      for (std::uint64_t got = 0; got < bytes;) {
        auto m = co_await t->ReadMessage();
        if (m.err) break;
        got += m.data.size();
      }
    }
    co_return clock_type::now() - start;
  };
  double cpu = OthersCpu();
  auto elapsed = devserver::RunSync(work());
  Figure figure{MiBps(bytes, elapsed), (OthersCpu() - cpu) * (1 << 30) / bytes, {}, bytes};
  devserver::RunSync(t->Close());
  return figure;
}

// The floor under a dial's latency: a WebSocket connection opened (TLS session resumed) and
// closed again by this process, p50 and p99 in microseconds.
std::pair<double, double> ConnectionLatency(Remote& remote, int count) {
  auto [dialer, err] = net::WsDialer::New({.trustAnchorPem = remote.caPem});
  if (err) std::abort();
  std::string url = remote.url.substr(0, remote.url.size() - std::string(kBase).size()) + "/direct";
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    auto start = clock_type::now();
    auto [connection, dialErr] = devserver::RunSync(dialer->DialWebSocket(url, {}));
    if (dialErr) std::abort();
    latencies.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    auto t = wstransport::WsTransport::NewWsTransport(std::move(connection.ws));
    devserver::RunSync(t->Close());
  }
  std::sort(latencies.begin(), latencies.end());
  return {latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100]};
}

// The fastest of a few runs: the machine's other load only ever slows a run down.
Figure Best(int runs, const std::function<Figure(int)>& f) {
  Figure best;
  for (int i = 0; i < runs; ++i) {
    if (Figure run = f(i); run.mibps > best.mibps) best = run;
  }
  return best;
}

std::shared_ptr<extender::Client> NewAgent(Remote& remote) {
  extender::ClientParameters p;
  p.BaseURL = remote.url;
  p.TrustAnchorCertificate = remote.caPem;
  p.ClientID = "bench";
  p.ClientSecret = "bench";
  p.Protocol = "extender-service";
  p.AllowLoopBackTarget = true;
  p.UDPConnectionTimeout = std::chrono::seconds(30);
  auto [client, err] = devserver::RunSync(extender::NewClient(p));
  if (err) {
    std::fprintf(stderr, "NewClient: %s\n", err.Message().c_str());
    std::exit(1);
  }
  asio::co_spawn(net::Io(), client->Run(), asio::detached);
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // "--single" first: the single relay's runs and nothing else, for before/after pairs.
  bool single = argc > 1 && std::string(argv[1]) == "--single";
  if (single) {
    --argc;
    ++argv;
  }
  std::uint64_t bytes = (argc > 1 ? std::stoull(argv[1]) : 512) << 20;
  int dials = argc > 2 ? std::stoi(argv[2]) : 2000;
  // Two descriptors per relay here (target and data connection) and two in the child.
  rlim_t limit = benchsupport::RaiseDescriptorLimit(20100 + 1000);
  Remote remote = StartChild();  // before any thread of this process
  heaptrim::SetAllocatorThresholds();  // as the agent does at start
  heaptrim::ReserveDescriptorStates(
      net::Io(), heaptrim::DescriptorStatesFor(static_cast<std::size_t>(extender::ClientParameters{}.MaxRelays)));
  logging::SetLoggingLevel("ERROR");
  net::StartIoThreads();
  auto agent = NewAgent(remote);
  if (argc > 3) {
    auto listening = metrics::ParseListenAddress(argv[3]);
    if (!listening.err) listening = metrics::StartListener(net::Io().get_executor(), listening.value, metrics::Process());
    if (listening.err) {
      std::fprintf(stderr, "metrics: %s\n", listening.err.Message().c_str());
      return 1;
    }
    std::printf("metrics served on http://%s/metrics\n", net::EndpointText(listening.value).c_str());
  }

  std::printf("relay figures (descriptor limit %llu, %u io threads)\n", static_cast<unsigned long long>(limit),
              std::max(1u, std::thread::hardware_concurrency()));
  double copyFloor = benchsupport::LoopbackCopyCpuPerGiB(bytes);
  double cipherFloor = benchsupport::AesGcmCpuPerGiB(bytes);
  std::printf("floor on this machine: loopback receive and send %.2f s per GiB, AES-128-GCM %.2f s per GiB\n",
              copyFloor, cipherFloor);
  testsupport::StreamPeer target;
  target.Listen();
  for (bool up : {true, false}) {
    Figure direct = single ? Figure{} : Best(5, [&](int) { return DirectRun(remote, up, bytes); });
    Figure relay = Best(5, [&](int run) { return RelayRun(remote, target, up, bytes, run); });
    const char* direction = up ? "target->server" : "server->target";
    if (single) {
      std::printf("throughput %-16s relay %7.1f MiB/s\n", direction, relay.mibps);
    } else {
      std::printf("throughput %-16s relay %7.1f MiB/s   direct client %7.1f MiB/s   ratio %5.1f%%\n", direction,
                  relay.mibps, direct.mibps, 100 * relay.mibps / direct.mibps);
    }
    std::printf("  CPU per GiB: agent %.2f s (%.2f times the floor)", relay.cpuPerGiB,
                relay.cpuPerGiB / (copyFloor + cipherFloor));
    if (!single) std::printf(", direct client %.2f s", direct.cpuPerGiB);
    std::printf("\n");
    double perGiB = static_cast<double>(1 << 30) / static_cast<double>(std::max<std::uint64_t>(relay.bytes, 1));
    std::printf("  per GiB: %s\n", benchsupport::CountsText(relay.counts, perGiB).c_str());
    std::printf("  per GiB: voluntary context switches %.0f; per 64 KiB message: mallocs %.1f\n",
                relay.counts.voluntarySwitches * perGiB, relay.counts.mallocs * perGiB / (1 << 14));
  }
  if (single) {
    std::fflush(stdout);
    _exit(0);
  }
  for (int relays : {8, 64}) {
    for (bool up : {true, false}) {
      Figure all = Best(3, [&](int run) { return ConcurrentRun(remote, target, up, bytes, relays, run); });
      std::printf("throughput %-16s %2d relays at once: %7.1f MiB/s together, agent CPU per GiB %.2f s\n",
                  up ? "target->server" : "server->target", relays, all.mibps, all.cpuPerGiB);
    }
  }
  {
    constexpr int kBulkRelays = 1000;
    constexpr std::uint64_t kBulkBytes = 256 << 10;
    auto [fresh, after] = IdleAfterBulk(remote, target, kBulkRelays, kBulkBytes);
    std::printf("idle relays %5d, heap per relay: %5.1f KiB fresh, %5.1f KiB after %llu KiB each way\n",
                kBulkRelays, fresh, after, static_cast<unsigned long long>(kBulkBytes >> 10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  auto [floorP50, floorP99] = ConnectionLatency(remote, std::min(dials, 500));
  std::printf("data connection alone (TCP, resumed TLS, WebSocket upgrade): p50 %.2f ms   p99 %.2f ms\n",
              floorP50 / 1000, floorP99 / 1000);
  for (auto [inflight, count] : {std::pair{1, dials}, std::pair{16, 2 * dials}}) {
    double cpu = OthersCpu();
    std::string answer = remote.Ask("dials " + std::to_string(count) + " " + std::to_string(inflight) + " drop-" +
                                    std::to_string(inflight) + "-x " + remote.targetAddress);
    double cpuPerDial = (OthersCpu() - cpu) / count * 1000;
    int failed = 0;
    double seconds = 0, p50 = 0, p99 = 0, serverCpu = 0;
    char resumed[64] = "";
    std::sscanf(answer.c_str(), "%d %lf %lf %lf %63s %lf", &failed, &seconds, &p50, &p99, resumed, &serverCpu);
    std::printf("dials %2d in flight: %6.0f dials/s   p50 %6.2f ms   p99 %6.2f ms   CPU per dial: agent %.2f ms, "
                "server %.2f ms   "
                "failed %d   TLS resumed %s\n",
                inflight, count / seconds, p50 / 1000, p99 / 1000, cpuPerDial, serverCpu, failed, resumed);
    remote.Ask("release");
  }

  // Idle relays: everything connected, nothing moving.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  malloc_trim(0);
  long baseline = benchsupport::ResidentKiB();
  std::size_t maxRelays = (limit - 200) / 2;
  int done = 0;
  for (int relays : {1000, 10000}) {
    int target = static_cast<int>(std::min<std::size_t>(relays, maxRelays));
    int add = target - done;
    std::string answer = remote.Ask("dials " + std::to_string(add) + " 16 idle-" + std::to_string(relays) + "-x " +
                                     remote.targetAddress);
    done = target;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    malloc_trim(0);
    long rss = benchsupport::ResidentKiB();
    std::printf("idle relays %5d%s: RSS %7ld KiB above the start, %5.1f KiB per relay (active %zu, dial answer %s)\n",
                target, target < relays ? " (descriptor limit)" : "", rss - baseline,
                static_cast<double>(rss - baseline) / target, agent->ActiveConnections(), answer.c_str());
  }
  std::fflush(stdout);
  _exit(0);
}
