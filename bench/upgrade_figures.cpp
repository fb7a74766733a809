// Figures of a remote upgrade of a large package against the development server, in this process:
//   1. the package's transfer over the control connection beside one TCP relay carrying the same
//      number of bytes from the server to a target, each alone and both at once;
//   2. the package checks and unpacking beside the rpm tools doing the same work
//      (rpm -K, then rpm2cpio | cpio -idm).
// The package holds incompressible bytes; it is unsigned and checked with signatures waived.
// Needs root and a private /opt/morvane:
//   tests/support/with-private-opt build/bench/upgrade_figures [MiB, default 100] [part bytes, default 1 MiB]
#include <sys/resource.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "extender/client.hpp"
#include "extender/upgrade_transfer.hpp"
#include "extender_protocol/messages.hpp"
#include "heaptrim/allocator_thresholds.hpp"
#include "logging/logging.hpp"
#include "process_figures.hpp"
#include "relay_sink.hpp"
#include "statusmodel/system_stats.hpp"
#include "support/agent/agent_server.hpp"
#include "support/private_opt.hpp"
#include "support/run_sync.hpp"
#include "support/server_frames.hpp"
#include "upgrade/extract_rpm.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = extender_protocol;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1 << 20;
const std::string kService = "extender-service";

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "upgrade_figures: %s\n", text.c_str());
  std::_Exit(1);
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

// CPU seconds of the whole process (agent and server), which a busy machine disturbs less than
// wall time.
double processCpu() { return benchsupport::CpuSeconds(RUSAGE_SELF); }

int shell(const std::string& command) { return std::system(command.c_str()); }

// Morvane-Zirovize 37.0.0 for this host holding `mib` MiB of random bytes, built in `dir`.
fs::path makePackage(const fs::path& dir, std::size_t mib) {
  fs::create_directories(dir / "content");
  {
    std::ofstream out(dir / "content" / "blob", std::ios::binary);
    std::mt19937_64 random(37);
    std::vector<std::uint64_t> block(kMiB / 8);
    for (std::size_t i = 0; i < mib; ++i) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
  }
  std::ofstream(dir / "bench.spec") << "Name: Morvane-Zirovize\nVersion: 37.0.0\nRelease: 1\nSummary: bench\n"
                                       "License: none\n%description\nbench\n%install\n"
                                       "install -D -m 0644 "
                                    << (dir / "content" / "blob").string()
                                    << " %{buildroot}/opt/morvane/bench/blob\n%files\n/opt/morvane/bench/blob\n";
  std::string build = "rpmbuild --quiet -bb --define '_topdir " + (dir / "top").string() +
                      "' --define '_binary_payload w1.zstdio' --define 'debug_package %{nil}' "
                      "--define '__os_install_post %{nil}' " +
                      (dir / "bench.spec").string() + " >/dev/null";
  if (shell(build) != 0) fail("rpmbuild failed");
  for (const auto& entry : fs::recursive_directory_iterator(dir / "top" / "RPMS")) {
    if (entry.path().extension() == ".rpm") return entry.path();
  }
  fail("rpmbuild made no package");
}

// The relay's seconds for `bytes`; a failed send or a stalled relay ends the program.
double relaySeconds(devserver::DataConnection& data, const benchsupport::Sink& sink, std::uint64_t bytes) {
  auto took = benchsupport::RelaySeconds(data, sink, bytes);
  if (!took) fail("the relay failed: a send failed or the target stopped receiving");
  return *took;
}

std::atomic<int> unpacked = 0;

std::shared_ptr<extender::Client> newAgent(devserver::AgentServer& server) {
  extender::UpgradeTransferSettings settings;
  settings.finished = [] { ++unpacked; };
  extender::RegisterHandler(proto::MSG_UPGRADE_UPLOAD_REQUEST, extender::UpgradeDispatchEntry(settings));
  extender::ClientParameters p;
  p.BaseURL = server.ServiceURL(kService);
  p.TrustAnchorCertificate = server.CaPem();
  p.ClientID = devserver::kClientID;
  p.ClientSecret = devserver::kClientSecret;
  p.Protocol = kService;
  p.AllowLoopBackTarget = true;
  p.MaxBufferSize = kMiB;
  auto [client, err] = devserver::RunSync(extender::NewClient(p));
  if (err) fail("NewClient: " + err.Message());
  boost::asio::co_spawn(net::Io(), client->Run(), boost::asio::detached);
  return client;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 100;
  // The server's part size; 1 MiB is the agent's buffer size that servers use.
  std::size_t partBytes = argc > 2 ? std::stoul(argv[2]) : kMiB;
  if (!testsupport::PrepareInstallTree()) fail(testsupport::kNotPrivateOpt);
  heaptrim::SetAllocatorThresholds();  // as the agent does at start
  std::ofstream("/opt/morvane/etc/bench.toml") << "[remote_upgrades]\nrequire_signature = false\n";
  config::ReadSettings({"bench"});
  logging::SetLoggingLevel("WARNING");

  fs::path work = "/opt/morvane/bench-work";
  fs::path package = makePackage(work, mib);
  const std::uint64_t packageBytes = fs::file_size(package);
  std::printf("upgrade figures: package of %.1f MiB (%zu MiB of random content), parts of %zu KiB\n",
              static_cast<double>(packageBytes) / kMiB, mib, partBytes / 1024);

  devserver::AgentServer server;
  auto agent = newAgent(server);
  benchsupport::Sink sink;
  auto reply = server.Dial(kService, "bulk", "tcp", sink.Address());
  if (!reply || !reply->Status.empty()) fail("dial refused");
  auto data = server.Data("bulk");
  if (!data) fail("no data connection");

  // Medians of three runs each.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> relayRuns, relayCpu;
  for (int i = 0; i < 3; ++i) {
    double cpu = processCpu();
    relayRuns.push_back(relaySeconds(*data, sink, packageBytes));
    relayCpu.push_back(processCpu() - cpu);
  }
  double relayAlone = median(relayRuns);
  const double gb = static_cast<double>(packageBytes) / 1e9;
  std::printf("  relay, server to target, alone:     %7.1f MB/s, %.2f CPU-s/GB (agent and server)\n",
              mbps(packageBytes, relayAlone), median(relayCpu) / gb);

  // The server's own work (reading, hashing, framing) is done before the clock starts.
  auto request = devserver::AgentServer::UpgradeRequestFor(package.string(), "bench");
  std::vector<std::vector<std::uint8_t>> frames;
  for (const auto& part : devserver::AgentServer::UpgradeParts(package.string(), "bench", partBytes)) {
    frames.push_back(devserver::Encode(part));
  }
  // The transfer ends when the whole package is on disk; the checks follow on their own.
  const fs::path stored = fs::path(upgrade::kIncomingDirectory) / package.filename();
  auto transferSeconds = [&] {
    fs::remove(stored);
    auto begin = clock_type::now();
    auto response = server.RequestUpgrade(kService, request);
    if (!response || !response->ErrorMsg.empty()) fail("upgrade refused");
    for (const auto& frame : frames) {
      if (!server.SendControl(kService, proto::MSG_UPGRADE_FILE_UPLOAD, frame)) fail("part not sent");
    }
    std::error_code ec;
    while (!(fs::exists(stored, ec) && fs::file_size(stored, ec) == packageBytes)) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return seconds(clock_type::now() - begin);
  };
  auto waitUnpacked = [&](int n) {
    for (int i = 0; i < 3000 && unpacked < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (unpacked < n) fail("not unpacked");
  };
  std::vector<double> transferRuns, transferCpu;
  for (int i = 1; i <= 3; ++i) {
    double cpu = processCpu();
    transferRuns.push_back(transferSeconds());
    transferCpu.push_back(processCpu() - cpu);
    waitUnpacked(i);
  }
  double transfer = median(transferRuns);
  std::printf("  upgrade transfer, control connection: %7.1f MB/s (%.0f%% of the relay alone), %.2f CPU-s/GB\n",
              mbps(packageBytes, transfer), 100 * relayAlone / transfer, median(transferCpu) / gb);

  auto relayDuring = std::async(std::launch::async, [&] { return relaySeconds(*data, sink, packageBytes); });
  double transferBeside = transferSeconds();
  double relayBeside = relayDuring.get();
  waitUnpacked(4);
  std::printf("  both at once: upgrade %.1f MB/s, relay %.1f MB/s\n", mbps(packageBytes, transferBeside),
              mbps(packageBytes, relayBeside));

  // The checks and unpacking alone, beside the rpm tools doing the same.
  fs::path copy = work / package.filename();
  fs::copy_file(package, copy, fs::copy_options::overwrite_existing);
  fs::remove_all(fs::path(upgrade::kIncomingDirectory) / "opt");
  statusmodel::SystemStats stats;
  utsname uts{};
  ::uname(&uts);
  stats.Host.KernelArch = uts.machine;
  auto begin = clock_type::now();
  if (auto err = upgrade::ExtractRPM(stats, copy.string())) fail("ExtractRPM: " + err.Message());
  double ours = seconds(clock_type::now() - begin);
  fs::path tools = work / "rpm-tools";
  fs::create_directories(tools);
  begin = clock_type::now();
  if (shell("rpm -K " + copy.string() + " >/dev/null && cd " + tools.string() + " && rpm2cpio " + copy.string() +
            " | cpio -idm --quiet") != 0) {
    fail("the rpm tools failed");
  }
  double theirs = seconds(clock_type::now() - begin);
  std::printf("  checks and unpacking: agent %.2f s, rpm -K + rpm2cpio | cpio %.2f s\n", ours, theirs);
  std::fflush(stdout);
  std::_Exit(0);
}
