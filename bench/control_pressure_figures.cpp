// Resident memory of the relay client while its server stops reading the control connection and
// goes on sending dials. The client runs in a child process, alone; this process is the server,
// on the development server: it registers the client, reads nothing more, and writes MSG_DIAL
// after MSG_DIAL with a 4 KiB address for as long as the connection takes them. Each dial is
// refused with a reply as long as its address, which the server never reads.
// Printed: the dials that went out before the client stopped taking them, the client's resident
// memory before, at the peak and once they stopped, and how long after that the client ended the
// connection (its control write time limit).
// Usage: control_pressure_figures [dials, default 50000] [address bytes, default 4096]
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <thread>

#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "net/runtime.hpp"
#include "process_figures.hpp"
#include "secsh/marshal.hpp"
#include "support/dev_server.hpp"
#include "support/run_sync.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using devserver::Peer;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBase = "/extender-service";
// No dial has gone out for this long: the client takes no more.
constexpr auto kStalled = 3s;

struct Flood {
  std::size_t dials = 50000;
  std::size_t addressBytes = 4096;
  std::atomic<bool> registered = false;
  std::atomic<bool> go = false;
  std::atomic<std::size_t> sent = 0;
  std::atomic<bool> ended = false;  // a write failed: the client ended the connection
};

asio::awaitable<void> Serve(std::shared_ptr<Peer> peer, Flood& flood) {
  if ((co_await peer->Read()).ec) co_return;
  proto::RegistrationReply reply{proto::DialVersion, true, "", {}, "", ""};
  auto registered = secsh::Marshal(reply).value;
  if (co_await peer->WriteControl(proto::MSG_REGISTER_REPLY, registered)) co_return;
  flood.registered = true;
  while (!flood.go) co_await peer->Sleep(10ms);
  // No port: refused at once, without a lookup, with the address in the reply.
  auto dial = secsh::Marshal(proto::DialRequest{proto::DialVersion, "flood", "tcp", std::string(flood.addressBytes, 'h')}).value;
  for (std::size_t i = 0; i < flood.dials; ++i) {
    if (co_await peer->WriteControl(proto::MSG_DIAL, dial)) {
      flood.ended = true;
      co_return;
    }
    ++flood.sent;
  }
  co_await peer->Sleep(1h);
}

// The client: registers at the URL with the CA that come down the pipe, then serves its control
// connection until it is killed.
[[noreturn]] void RunClient(int hello) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(hello, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  auto newline = text.find('\n');
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  dup2(devnull, 2);
  extender::ClientParameters p;
  p.BaseURL = text.substr(0, newline);
  p.TrustAnchorCertificate = text.substr(newline + 1);
  p.ClientID = "pressure";
  p.ClientSecret = "s3cret";
  p.Protocol = "extender-service";
  p.ServiceIdentifier = "1";
  auto [client, err] = devserver::RunSync(extender::NewClient(p));
  if (err) std::_Exit(1);
  asio::co_spawn(net::Io(), client->Run(), asio::detached);
  while (true) pause();
}

double MiB(long kib) { return static_cast<double>(kib) / 1024; }

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Flood flood;
  if (argc > 1) flood.dials = std::stoull(argv[1]);
  if (argc > 2) flood.addressBytes = std::stoull(argv[2]);
  int hello[2];
  if (pipe(hello)) std::abort();
  pid_t child = fork();  // before any thread of this process
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(hello[1]);
    RunClient(hello[0]);
  }
  close(hello[0]);
  std::string pid = std::to_string(child);

  devserver::DevServer server;
  server.SetScript([&flood](std::shared_ptr<Peer> peer) { return Serve(std::move(peer), flood); });
  std::string text = server.Url(kBase) + "\n" + server.CaPem();
  if (write(hello[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  close(hello[1]);
  for (auto until = clock_type::now() + 20s; !flood.registered; std::this_thread::sleep_for(10ms)) {
    if (clock_type::now() > until) {
      std::fprintf(stderr, "the client did not register\n");
      kill(child, SIGKILL);
      return 1;
    }
  }
  std::this_thread::sleep_for(1s);
  long before = benchsupport::ResidentKiB(pid);
  long peak = before;
  flood.go = true;
  std::size_t last = 0;
  auto lastProgress = clock_type::now();
  while (!flood.ended && flood.sent < flood.dials && clock_type::now() - lastProgress < kStalled) {
    std::this_thread::sleep_for(50ms);
    peak = std::max(peak, benchsupport::ResidentKiB(pid));
    if (std::size_t sent = flood.sent; sent != last) {
      last = sent;
      lastProgress = clock_type::now();
    }
  }
  long after = benchsupport::ResidentKiB(pid);
  peak = std::max(peak, after);
  std::printf("control connection pressure: %zu dials of %zu-byte addresses, the server reading nothing\n",
              flood.dials, flood.addressBytes);
  std::printf("  dials the client took before it stopped reading: %zu (%zu held back)\n", flood.sent.load(),
              flood.dials - flood.sent.load());
  std::printf("  client resident memory: before %.1f MiB, peak %.1f MiB, once stalled %.1f MiB, growth %.1f MiB\n",
              MiB(before), MiB(peak), MiB(after), MiB(peak - before));
  if (flood.sent < flood.dials) {
    auto stalled = lastProgress;
    while (!flood.ended && clock_type::now() - stalled < 2 * extender::kControlWriteTimeout) {
      std::this_thread::sleep_for(100ms);
    }
    double seconds = std::chrono::duration<double>(clock_type::now() - stalled).count();
    if (flood.ended) {
      std::printf("  the client ended the connection %.1f s after the last dial went out\n", seconds);
    } else {
      std::printf("  the connection was still open %.1f s after the last dial went out\n", seconds);
    }
  }
  kill(child, SIGKILL);
  return 0;
}
