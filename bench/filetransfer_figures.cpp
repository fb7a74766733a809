// Figures of the Carrier's file transfers against the development server, in this process:
//   1. one file out (offered, then sent in parts) and one file in (received in parts, digest
//      checked), beside `sha256sum` of the same file and one TCP relay carrying as many bytes;
//   2. resident memory while files of 64 MiB and of the full size go each way;
//   3. what idle watched sessions cost: inotify watches and memory per session.
// Needs root and a private /opt/morvane:
//   tests/support/with-private-opt build/bench/filetransfer_figures [MiB, default 512] [sessions, default 100]
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "digest/sha256_stream.hpp"
#include "extender/client.hpp"
#include "extender/dial.hpp"
#include "extender/target_connection.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/session_watch.hpp"
#include "heaptrim/allocator_thresholds.hpp"
#include "logging/logging.hpp"
#include "relay_sink.hpp"
#include "process_figures.hpp"
#include "support/agent/echo_target.hpp"
#include "support/file_transfers.hpp"
#include "support/private_opt.hpp"
#include "support/relay_client_params.hpp"
#include "support/relay_server.hpp"
#include "support/run_sync.hpp"

namespace {

namespace fs = std::filesystem;
namespace proto = extender_protocol;
using clock_type = std::chrono::steady_clock;

// 1 MiB, used as the file block size, the part size of each transfer and the relay client's buffer
// size.
constexpr std::size_t kMiB = 1 << 20;
// Handed to the client as its transfer directory; the session directories "sess-in", "sess-out"
// and the idle sessions live under it.
const fs::path kTransferDir = "/opt/morvane/filetransfer";

// std::_Exit ends the process at once without running destructors, so io threads and sampling
// threads still running cannot hold up the exit; stderr is unbuffered, so the message is already
// out.
[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "filetransfer_figures: %s\n", text.c_str());
  std::_Exit(1);
}

double seconds(clock_type::duration d) { return std::chrono::duration<double>(d).count(); }
// Decimal megabytes per second, e.g. 512 MiB (536870912 bytes) in 2 s gives 268.4 MB/s.
double mbps(std::uint64_t bytes, double s) { return static_cast<double>(bytes) / 1e6 / s; }

// `mib` MiB of random bytes at `path`, and their digest.
std::string makeFile(const fs::path& path, std::size_t mib) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // Seeded with the size, so a given size always yields the same bytes; the 64 MiB file differs
  // from the main one.
  std::mt19937_64 random(mib);
  std::vector<std::uint64_t> block(kMiB / 8);
  digest::Sha256 sum;
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& word : block) word = random();
    // The digest is taken over exactly the bytes written next, so the returned hex matches the
    // file's content.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), kMiB);
    sum.Add(bytes);
    out.write(reinterpret_cast<const char*>(bytes.data()), kMiB);
  }
  return sum.Hex();
}

// The highest resident memory of this process while it runs.
class PeakRss {
 public:
  // Sampling starts on construction and repeats every 5 ms until Stop. The peak therefore covers
  // only the object's lifetime and can miss a spike shorter than 5 ms.
  PeakRss() : thread_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), benchsupport::ResidentKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~PeakRss() { Stop(); }
  // Can be called more than once; later calls join nothing and return the same peak, which is what
  // lets the destructor call it again.
  long Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<long> peak_ = 0;
  std::thread thread_;
};

// The relay's seconds for `bytes`; a failed send or a stalled relay ends the program.
double relaySeconds(devserver::DataConnection& data, const benchsupport::Sink& sink, std::uint64_t bytes) {
  auto took = benchsupport::RelaySeconds(data, sink, bytes);
  if (!took) fail("the relay failed: a send failed or the target stopped receiving");
  return *took;
}

// The notifier, the development server, the client (set in main once it exists) and an echo target
// to dial, shared by all the steps of main.
struct Bench {
  // One notifier, shared by the registered handlers and by each session's StartFSNotifier.
  std::shared_ptr<filetransfer::Notifier> files = std::make_shared<filetransfer::Notifier>();
  devserver::RelayServer server;
  std::shared_ptr<extender::Client> client;
  devserver::EchoTarget echo;

  // A relayed session to the echo target with its download directory watched.
  std::shared_ptr<extender::clientTargetConnection> watchedSession(const std::string& id, const std::string& session) {
    // The dial runs on its own strand and get() blocks until it finishes. Only then is the watcher
    // started, detached, for this session's directory.
    auto dial = extender::continueProcessDialRequest(client, proto::DialRequest{proto::DialVersion, id, "tcp", echo.Address()},
                                                     true);
    auto relay = boost::asio::co_spawn(boost::asio::make_strand(net::Io()), std::move(dial), boost::asio::use_future).get();
    if (!relay) fail("dial failed");
    boost::asio::co_spawn(boost::asio::make_strand(net::Io()),
                          filetransfer::StartFSNotifier(client, files, id, session, relay),
                          boost::asio::detached);
    return relay;
  }

  // Sends the file at `path` as the server would, in parts of `partSize`; returns once the agent
  // has closed the upload connection.
  void upload(const fs::path& path, const std::string& filename, const std::string& digest, std::size_t partSize,
              const std::string& uploadID) {
    auto size = static_cast<std::int64_t>(fs::file_size(path));
    proto::CarrierFileUploadRequest request{proto::CarrierVersion, "in", filename, size, digest, uploadID, ""};
    if (!server.SendControl(proto::MSG_CARRIER_FILE_UPLOAD_REQUEST, devserver::Encode(request))) fail("no control");
    // The data connection is named after the upload ID, and one message from the agent must arrive
    // on it before any part is sent.
    auto connection = server.Data("fileupload/in/" + uploadID);
    if (!connection || !connection->Receive()) fail("no upload connection");
    std::ifstream in(path, std::ios::binary);
    // For a file that is a whole number of parts this matches the loop: 512 MiB in 1 MiB parts
    // gives 513, that is 512 full parts plus the final empty one.
    auto total = static_cast<std::uint32_t>(size / static_cast<std::int64_t>(partSize) + 1);
    proto::CarrierFileUpload part{proto::CarrierVersion, 0, total, false, size, "", filename, {}};
    // Each pass reads up to one part. The read that finds nothing left yields an empty part marked
    // last, which ends the upload. PartNumber starts at 0 and is raised before sending, so parts
    // are numbered from 1.
    while (true) {
      part.Data.resize(partSize);
      in.read(reinterpret_cast<char*>(part.Data.data()), static_cast<std::streamsize>(partSize));
      part.Data.resize(static_cast<std::size_t>(in.gcount()));
      part.LastMessage = part.Data.empty();
      ++part.PartNumber;
      auto payload = devserver::Encode(part);
      if (!connection->Send(proto::ControlFrame(proto::MSG_CARRIER_FILE_UPLOAD, payload))) fail("part not sent");
      if (part.LastMessage) break;
    }
    // The upload counts as done only when the agent closes the connection, which is waited for up
    // to 5 minutes.
    if (!connection->WaitClosed(std::chrono::minutes(5))) fail("upload not finished");
  }

  // Takes the agent's next offer and the parts it sends; returns the bytes' digest. `offered`
  // is when the offer came.
  std::string download(const std::string& downloadID, clock_type::time_point& offered) {
    // Waits up to 2 minutes for the offer, then stamps `offered`, so the caller can time the offer
    // and the sending apart.
    auto offer = devserver::NextControlRecord<proto::CarrierFileDownloadRequest>(
        server, proto::MSG_CARRIER_FILE_DOWNLOAD_REQUEST, std::chrono::minutes(2));
    if (!offer) fail("no offer");
    offered = clock_type::now();
    proto::CarrierFileDownloadResponse response{proto::CarrierVersion, offer->ID, offer->Filename, downloadID, ""};
    if (!server.SendControl(proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, devserver::Encode(response))) fail("no control");
    auto connection = server.Data("filedownload/" + offer->ID + "/" + downloadID);
    if (!connection) fail("no download connection");
    digest::Sha256 sum;
    // Each part must arrive within a minute, and the digest is taken over the parts in arrival
    // order. A nonzero result from Unmarshal counts as a bad part, and the function returns at the
    // part marked last.
    while (auto message = connection->Receive(std::chrono::minutes(1))) {
      proto::CarrierFileDownload part;
      auto frame = devserver::ParseFrame(*message);
      if (!frame || secsh::Unmarshal(frame->payload, part)) fail("bad part");
      if (!part.ErrorMsg.empty()) fail("the agent reported: " + part.ErrorMsg);
      sum.Add(part.Data);
      if (part.LastMessage) return sum.Hex();
    }
    fail("download ended early");
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 512;
  int sessions = argc > 2 ? std::stoi(argv[2]) : 100;
  // Runs only on an empty private /opt, since it creates and writes directories under
  // /opt/morvane.
  if (!testsupport::EmptyPrivateOpt()) fail(testsupport::kNotPrivateOpt);
  // Allows up to 4096 descriptors for the relays and watched sessions of the idle step.
  benchsupport::RaiseDescriptorLimit(4096);
  heaptrim::SetAllocatorThresholds();
  logging::SetLoggingLevel("WARNING");
  fs::create_directories(kTransferDir);
  const fs::path work = "/opt/morvane/bench-work";
  fs::create_directories(work);

  Bench bench;
  // Every transfer is owned by user and group 0, whatever the file.
  auto anyOwner = [] { return errors::Result<filetransfer::TransferOwner>(filetransfer::TransferOwner{0, 0}); };
  filetransfer::RegisterHandlers(bench.files, anyOwner);
  auto p = devserver::RelayClientParams(bench.server, "bench");
  p.MaxBufferSize = static_cast<std::int64_t>(kMiB);  // the largest the configuration allows
  // 8 GiB, 8 << 30 bytes, well above the default 512 MiB file.
  p.MaxFileSize = std::int64_t{8} << 30;
  // In milliseconds; it is later divided by 1000 and subtracted from the offer time.
  p.TriggerDelay = 1000;
  auto [client, err] = devserver::RunSync(extender::NewClient(p));
  if (err) fail("NewClient: " + err.Message());
  client->DockerFileTransferDirectory = kTransferDir;
  bench.client = client;
  boost::asio::co_spawn(net::Io(), client->Run(), boost::asio::detached);
  // Blocks until the client has registered with the server, so nothing is sent before that.
  if (!bench.server.WaitRegistered()) fail("not registered");

  std::printf("file transfer figures: %zu MiB file, parts of 1 MiB\n", mib);
  const fs::path source = work / "source.bin";
  const std::string sourceDigest = makeFile(source, mib);
  const std::uint64_t bytes = std::uint64_t{mib} * kMiB;

  auto begin = clock_type::now();
  // A baseline for hashing the same bytes, run as a separate process over the whole file.
  if (std::system(("sha256sum " + source.string() + " >/dev/null").c_str()) != 0) fail("sha256sum failed");
  double sha256sum = seconds(clock_type::now() - begin);

  benchsupport::Sink sink;
  // A baseline relay carrying as many bytes to a sink, with no file or digest work.
  auto reply = bench.server.Dial("bulk", "tcp", sink.Address());
  if (!reply || !reply->Status.empty()) fail("dial refused");
  auto data = bench.server.Data("bulk");
  if (!data) fail("no data connection");
  double relay = relaySeconds(*data, sink, bytes);

  // In: the server's upload into a session directory.
  fs::create_directories(kTransferDir / "sess-in");
  // Taken before the sampler starts, so the peak printed after it can be compared with the resting
  // figure.
  long before = benchsupport::ResidentKiB();
  PeakRss inPeak;
  begin = clock_type::now();
  bench.upload(source, "sess-in/in.bin", sourceDigest, kMiB, "up-1");
  double in = seconds(clock_type::now() - begin);
  long inRss = inPeak.Stop();
  if (fs::file_size(kTransferDir / "sess-in/in.bin") != bytes) fail("the upload is incomplete");

  // Out: the file saved in a watched directory, offered (digest) and sent.
  auto outRelay = bench.watchedSession("out", "sess-out");
  // Gives the detached watcher time to start before the file appears in the directory.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Saved as a browser does: under a ".part" name, then renamed.
  fs::copy_file(source, kTransferDir / "sess-out/out.bin.part");
  // The sampler starts after the copy, so the copy's own memory use is left out; the rename is
  // what the watcher reports.
  PeakRss outPeak;
  fs::rename(kTransferDir / "sess-out/out.bin.part", kTransferDir / "sess-out/out.bin");
  auto saved = clock_type::now();
  clock_type::time_point offered;
  std::string outDigest = bench.download("dl-1", offered);
  double outSend = seconds(clock_type::now() - offered);
  // Time from the rename to the offer, less the trigger delay, e.g. an offer 1.4 s after the save
  // with a 1000 ms delay counts 0.4 s.
  double outOffer = seconds(offered - saved) - p.TriggerDelay / 1000.0;
  long outRss = outPeak.Stop();
  if (outDigest != sourceDigest) fail("the download's digest differs");

  std::printf("  sha256sum of the file:            %7.1f MB/s\n", mbps(bytes, sha256sum));
  std::printf("  relay, server to target:          %7.1f MB/s\n", mbps(bytes, relay));
  std::printf("  file in (parts written, digest):  %7.1f MB/s\n", mbps(bytes, in));
  std::printf("  file out, offer (digest):         %7.1f MB/s (trigger delay not counted)\n", mbps(bytes, outOffer));
  std::printf("  file out, parts sent (digest):     %7.1f MB/s; both: %.1f MB/s\n", mbps(bytes, outSend),
              mbps(bytes, outOffer + outSend));
  std::printf("  resident memory: %ld MiB before, peak %ld MiB in, %ld MiB out (agent and server)\n", before / 1024,
              inRss / 1024, outRss / 1024);

  // The same with 64 MiB, for the memory a smaller file takes.
  if (mib > 64) {
    const fs::path small = work / "small.bin";
    std::string smallDigest = makeFile(small, 64);
    long smallBefore = benchsupport::ResidentKiB();
    PeakRss smallIn;
    bench.upload(small, "sess-in/small.bin", smallDigest, kMiB, "up-2");
    long smallInRss = smallIn.Stop();
    fs::copy_file(small, kTransferDir / "sess-out/small.bin.part");
    PeakRss smallOut;
    fs::rename(kTransferDir / "sess-out/small.bin.part", kTransferDir / "sess-out/small.bin");
    clock_type::time_point smallOffered;
    if (bench.download("dl-2", smallOffered) != smallDigest) fail("the small download's digest differs");
    long smallOutRss = smallOut.Stop();
    std::printf("  64 MiB file: %ld MiB before, peak %ld MiB in, %ld MiB out\n", smallBefore / 1024,
                smallInRss / 1024, smallOutRss / 1024);
  }

  // Idle watched sessions.
  std::vector<std::shared_ptr<extender::clientTargetConnection>> relays;
  // The idle sessions are dialed without watchers first, so the baseline taken below covers the
  // relays alone.
  for (int i = 0; i < sessions; ++i) {
    auto dial = extender::continueProcessDialRequest(
        bench.client, proto::DialRequest{proto::DialVersion, "idle-" + std::to_string(i), "tcp", bench.echo.Address()},
        true);
    relays.push_back(boost::asio::co_spawn(boost::asio::make_strand(net::Io()), std::move(dial),
                                           boost::asio::use_future).get());
    if (!relays.back()) fail("idle dial failed");
  }
  // Counts every "inotify wd:" line in this process's fdinfo, which is the total number of inotify
  // watches it holds.
  auto inotifyWatches = [] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
      std::ifstream info(entry.path());
      for (std::string line; std::getline(info, line);) n += line.starts_with("inotify wd:");
    }
    return n;
  };
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long relaysOnly = benchsupport::ResidentKiB();
  int descriptors = benchsupport::OpenDescriptors("self");
  int watchesBefore = inotifyWatches();
  // Watchers are started for every idle session together; after 2 s the difference in watches,
  // descriptors and memory is theirs. For example, 1200 KiB over 100 sessions prints 12.0 KiB per
  // session.
  for (int i = 0; i < sessions; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(net::Io()),
                          filetransfer::StartFSNotifier(bench.client, bench.files, "idle-" + std::to_string(i),
                                                        "idle-" + std::to_string(i), relays[i]),
                          boost::asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int watches = inotifyWatches() - watchesBefore;
  long watched = benchsupport::ResidentKiB();
  std::printf("  %d idle watched sessions: %d more inotify watches, %d more descriptors, %.1f KiB per session\n", sessions,
              watches, benchsupport::OpenDescriptors("self") - descriptors,
              static_cast<double>(watched - relaysOnly) / sessions);
  std::fflush(stdout);
  // Exits at once, since the client and the watchers still run on the io threads.
  std::_Exit(0);
}
