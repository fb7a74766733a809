#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "component/extender/log_recorder.hpp"
#include "extender/client.hpp"
#include "extender/dial.hpp"
#include "extender/target_connection.hpp"
#include "filetransfer/handlers.hpp"
#include "filetransfer/inotify_hub.hpp"
#include "filetransfer/session_watch.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "support/agent/echo_target.hpp"
#include "support/file_transfers.hpp"
#include "support/private_opt.hpp"
#include "support/relay_client_params.hpp"
#include "support/relay_server.hpp"
#include "support/run_sync.hpp"

namespace fs = std::filesystem;
namespace proto = extender_protocol;
using namespace std::chrono_literals;

inline const fs::path kTransferDir = "/opt/morvane/filetransfer";
// A directory beside the transfer directory, which nothing may reach from inside.
inline const fs::path kOutside = "/opt/morvane/outside";
inline const std::string kSecret = "the host's secret\n";
inline constexpr std::int64_t kPartSize = 64 * 1024;
inline constexpr std::int64_t kMaxFile = 4 * 1024 * 1024;
// The owner that directories made for containers are given.
inline constexpr long kTransferUid = 4321;
inline constexpr long kTransferGid = 8765;

inline std::vector<std::uint8_t> RandomContent(std::size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

using devserver::Sha256Of;

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::string text = ReadText(path);
  return {text.begin(), text.end()};
}

// Writes as a browser would: in pieces, with pauses shorter than the trigger delay.
inline void WriteInPieces(const fs::path& path, std::span<const std::uint8_t> content, std::size_t pieces = 4,
                          std::chrono::milliseconds pause = 30ms) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  std::size_t step = content.size() / pieces + 1;
  for (std::size_t at = 0; at < content.size(); at += step) {
    std::size_t n = std::min(step, content.size() - at);
    ASSERT_EQ(::write(fd, content.data() + at, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(pause);
  }
  ::close(fd);
}

// The file and the directory's file that links inside a session directory lead to.
inline const std::string kInside = "inside\n";
inline const std::string kInDirFile = "in-dir file\n";

// What a hostile container leaves in `dir`: "link" to the secret outside, "linkdir" to the
// directory outside, "hard", a hard link of the secret, and "fifo"; and links that stay inside:
// "in-link" to the file "inside", "in-linkdir" to the directory "in-dir" holding "file".
inline void PlantHostileEntries(const fs::path& dir) {
  fs::create_directories(dir);
  fs::create_symlink(kOutside / "secret", dir / "link");
  fs::create_directory_symlink(kOutside, dir / "linkdir");
  fs::create_hard_link(kOutside / "secret", dir / "hard");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0666), 0);
  std::ofstream(dir / "inside") << kInside;
  fs::create_symlink("inside", dir / "in-link");
  fs::create_directories(dir / "in-dir");
  std::ofstream(dir / "in-dir" / "file") << kInDirFile;
  fs::create_directory_symlink("in-dir", dir / "in-linkdir");
}

// The entries that links inside `dir` lead to, as PlantHostileEntries left them.
inline void ExpectInsideUntouched(const fs::path& dir) {
  std::ifstream inside(dir / "inside");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(inside), {}), kInside);
  std::ifstream file(dir / "in-dir" / "file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), kInDirFile);
  std::vector<fs::path> inDir;
  for (const auto& entry : fs::directory_iterator(dir / "in-dir")) inDir.push_back(entry.path().filename());
  EXPECT_EQ(inDir, std::vector<fs::path>{"file"});
}

inline int OpenDescriptorCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The inotify watches of the process, from the descriptors' fdinfo.
inline int InotifyWatchCount() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) ++n;
    }
  }
  return n;
}

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A registered client with file transfers on, its transfer directory in the private
// /opt/morvane, and a directory outside it holding a secret.
class FileTransferTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::EmptyPrivateOpt()) << testsupport::kNotPrivateOpt;
    ::umask(022);
    fs::create_directories(kTransferDir);
    fs::create_directories(kOutside);
    std::ofstream(kOutside / "secret") << kSecret;
    logging::SetLoggingLevel("DEBUG");
    LogRecorder::Get().Clear();
    auto owner = [] { return errors::Result<filetransfer::TransferOwner>(filetransfer::TransferOwner{kTransferUid, kTransferGid}); };
    filetransfer::RegisterHandlers(files, owner);
    // The process's one inotify instance stays; it is made before the descriptors are counted.
    ASSERT_FALSE(filetransfer::InotifyHub::Get().err);
  }

  // Every session and transfer of the test is over by now: what they opened is closed.
  void TearDown() override {
    if (!client) return;
    EXPECT_TRUE(Eventually([&] { return OpenDescriptorCount() <= descriptors_; }))
        << OpenDescriptorCount() << " descriptors open, " << descriptors_ << " before";
    EXPECT_EQ(InotifyWatchCount(), watches_);
    devserver::RunSync(client->Close());
    EXPECT_EQ(running.wait_for(10s), std::future_status::ready) << "the control loop did not end";
  }

  extender::ClientParameters Params() {
    auto p = devserver::RelayClientParams(server, "carrier-3");
    p.MaxBufferSize = kPartSize;
    p.MaxFileSize = maxFile;
    p.TriggerDelay = triggerDelayMs;
    p.WsKeepAliveInterval = keepalive;
    p.CarrierFileTransferEnabled = true;
    return p;
  }

  void Connect(std::string transferDir = kTransferDir) {
    auto [c, err] = devserver::RunSync(extender::NewClient(Params()));
    ASSERT_FALSE(err) << err.Message();
    client = c;
    client->DockerFileTransferDirectory = transferDir;
    running = boost::asio::co_spawn(net::Io(), client->Run(), boost::asio::use_future);
    ASSERT_TRUE(server.WaitRegistered());
    descriptors_ = OpenDescriptorCount();
    watches_ = InotifyWatchCount();
  }

  int triggerDelayMs = 500;
  std::int64_t maxFile = kMaxFile;
  std::chrono::milliseconds keepalive{0};
  // The test's own table of received files, as each Carrier has its own.
  std::shared_ptr<filetransfer::Notifier> files = std::make_shared<filetransfer::Notifier>();
  devserver::RelayServer server;
  std::shared_ptr<extender::Client> client;
  std::future<void> running;

 private:
  int descriptors_ = 0;
  int watches_ = 0;
};

// A relayed web-application session with its download directory watched, as the Carrier's dial
// starts it: the relay goes to an echo target that stands in for the browser container.
class WatchedSession {
 public:
  WatchedSession(devserver::RelayServer& server, std::shared_ptr<extender::Client> client,
                 std::shared_ptr<filetransfer::Notifier> files, std::string id, std::string session)
      : server_(server), id_(std::move(id)), dir_(kTransferDir / session) {
    int watches = InotifyWatchCount();
    auto strand = boost::asio::make_strand(net::Io());
    auto dial = extender::continueProcessDialRequest(client, proto::DialRequest{proto::DialVersion, id_, "tcp", echo_.Address()},
                                                     true);
    relay_ = boost::asio::co_spawn(strand, std::move(dial), boost::asio::use_future).get();
    if (!relay_) return;
    data_ = server_.Data(id_);
    watching_ = boost::asio::co_spawn(boost::asio::make_strand(net::Io()),
                                      filetransfer::StartFSNotifier(client, files, id_, session, relay_),
                                      boost::asio::use_future);
    watched_ = Eventually([&] { return InotifyWatchCount() == watches + 1; });
  }

  ~WatchedSession() {
    if (data_ && !ended_) EndRelay();
  }

  bool Watching() const { return relay_ && data_ && watched_; }
  const fs::path& Dir() const { return dir_; }
  const std::string& ID() const { return id_; }

  // Ends the relay from the server's side; true when the watcher ended within `limit`.
  bool EndRelay(std::chrono::milliseconds limit = 4s) {
    ended_ = true;
    data_->Close();
    return watching_.wait_for(limit) == std::future_status::ready;
  }

  // The agent's next offer.
  std::optional<proto::CarrierFileDownloadRequest> NextOffer(std::chrono::milliseconds timeout = 5s) {
    return devserver::NextControlRecord<proto::CarrierFileDownloadRequest>(server_, proto::MSG_CARRIER_FILE_DOWNLOAD_REQUEST,
                                                                          timeout);
  }

 private:
  devserver::RelayServer& server_;
  std::string id_;
  fs::path dir_;
  devserver::EchoTarget echo_;
  std::shared_ptr<extender::clientTargetConnection> relay_;
  std::shared_ptr<devserver::DataConnection> data_;
  std::future<void> watching_;
  bool watched_ = false;
  bool ended_ = false;
};
