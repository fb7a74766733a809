/*
 * Turns files saved in a session's download directory into offers to the server. StartFSNotifier
 * opens or makes the session directory on the blocking pool, registers a SessionWatch with the
 * shared InotifyHub, and waits for the relay to close before unregistering it. The hub calls
 * OnEvent on its strand. Each new file name gets one waitAndOffer coroutine on that same strand,
 * and later events for the name only push back its due time in pending_. When the due time finally
 * holds, the file is skipped if the Notifier marks it as received; otherwise downloadFile is
 * started on a fresh strand.
 */
#include "filetransfer/session_watch.hpp"

#include <sys/inotify.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <map>

#include "extender/client.hpp"
#include "extender/target_connection.hpp"
#include "filetransfer/announce.hpp"
#include "filetransfer/confined.hpp"
#include "filetransfer/inotify_hub.hpp"
#include "filetransfer/transfer_owner.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

// How often the relay's end is looked for.
constexpr auto kRelayPoll = std::chrono::seconds(3);
// Files of one session waiting for their delay at once; a container making more is not heard.
constexpr std::size_t kMaxPendingFiles = 4096;

// Creation and move-in both read as CREATE. For example, IN_CREATE|IN_MODIFY gives "CREATE|WRITE"
// and IN_MODIFY alone gives "WRITE".
std::string opName(std::uint32_t mask) {
  std::string name;
  if (mask & (IN_CREATE | IN_MOVED_TO)) name = "CREATE";
  if (mask & IN_MODIFY) name += name.empty() ? "WRITE" : "|WRITE";
  return name;
}

// Keeps the identifier to one path component: it must be non-empty, hold no "/" or NUL, and be
// neither "." nor "..". The session directory therefore sits directly beneath the transfer
// directory.
bool validSessionName(const std::string& id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The session directory, held open; made (not its parents) when missing.
errors::Result<OwnedFd> openSessionDir(const std::string& transferDir, const std::string& sessionID, bool podman) {
  auto [dir, err] = OpenDirectory(transferDir);
  if (err) return err;
  DirectoryMade made = [&transferDir](int fd, const std::string& clean) {
    logging::Debugf("Directory missing, creating %s", FullPath(transferDir, clean));
    GiveToTransferOwner(fd, FullPath(transferDir, clean));
  };
  // Podman sessions get mode 0776 instead of 0770. The callback hands each directory it makes to
  // the transfer owner.
  return OpenDirBeneath(dir.get(), sessionID, podman ? 0776 : 0770, &made);
}

// One watched session directory; lives on the hub's strand.
class SessionWatch : public WatchSink, public std::enable_shared_from_this<SessionWatch> {
 public:
  SessionWatch(std::shared_ptr<extender::Client> client, std::shared_ptr<Notifier> files, std::string dialID,
               std::string path, OwnedFd dir, asio::any_io_executor strand)
      : client_(std::move(client)),
        files_(std::move(files)),
        dialID_(std::move(dialID)),
        path_(std::move(path)),
        dir_(std::make_shared<const OwnedFd>(std::move(dir))),
        strand_(std::move(strand)),
        delay_(std::chrono::milliseconds(std::max(client_->Params().TriggerDelay, 0))) {}

  int DirFd() const { return dir_->get(); }

  void OnEvent(std::string_view name, std::uint32_t mask) override {
    // Browsers write downloads under ".part" names and rename them when done.
    if (name.empty() || name.ends_with(".part") || (mask & IN_ISDIR)) return;
    if (!(mask & (IN_CREATE | IN_MODIFY | IN_MOVED_TO))) return;
    std::string file(name);
    std::string full = FullPath(path_, file);
    // Only a bare IN_CREATE is logged at debug level. Writes, which can repeat many times per
    // file, go to trace.
    if (mask == IN_CREATE) {
      logging::Debugf("Op: %s file: %s", opName(mask), textfmt::Clip(full));
    } else {
      logging::ZETTrace(3, "Op: %s file: %s", opName(mask), textfmt::Clip(full));
    }
    auto due = steady::now() + delay_;
    // A file that is already waiting only has its due time moved, so a burst of writes leads to
    // one offer after the last write.
    if (auto it = pending_.find(file); it != pending_.end()) {
      it->second = due;
      return;
    }
    // The cap counts only files still waiting. Once waiting files are offered and erased, new
    // names are heard again.
    if (pending_.size() >= kMaxPendingFiles) {
      logging::Errorf("Too many files changing in %s; %s is not sent", textfmt::Clip(path_), textfmt::Clip(file));
      return;
    }
    pending_.emplace(file, due);
    // shared_from_this keeps the watch alive for the coroutine, even after Remove drops the hub's
    // reference.
    asio::co_spawn(strand_, waitAndOffer(shared_from_this(), std::move(file), std::move(full)), asio::detached);
  }

 private:
  // Waits until the file has been left alone for the delay, then offers it. Runs to its end
  // even after the watch has stopped.
  static asio::awaitable<void> waitAndOffer(std::shared_ptr<SessionWatch> self, std::string name, std::string full) {
    asio::steady_timer timer(self->strand_);
    while (true) {
      // The due time is read again on each round, because OnEvent may have pushed it back while
      // the timer slept. A timer error also comes back to this check.
      auto due = self->pending_.at(name);
      if (steady::now() >= due) break;
      timer.expires_at(due);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Erased before the offer, so an event from here on starts a new wait instead of moving a
    // finished one.
    self->pending_.erase(name);
    logging::Infof("Timer fired");
    // Checked only after the delay, so a file that the server sent during the wait is still
    // recognised.
    if (!self->files_->IsClientTransportRequired(full)) {
      logging::Debugf("File %s has been already processed, not transferring", textfmt::Clip(full));
      co_return;
    }
    auto offer = downloadFile(self->client_, self->files_, self->dialID_, self->dir_, std::move(name), std::move(full));
    // The offer runs on a new strand of its own rather than on the hub's strand, so its work is
    // not serialised with event handling.
    asio::co_spawn(asio::make_strand(net::Io()), std::move(offer), asio::detached);
  }

  const std::shared_ptr<extender::Client> client_;
  const std::shared_ptr<Notifier> files_;
  const std::string dialID_;
  const std::string path_;
  const std::shared_ptr<const OwnedFd> dir_;
  const asio::any_io_executor strand_;
  const steady::duration delay_;
  // When each changing file will have been left alone for the delay.
  std::map<std::string, steady::time_point> pending_;
};

// Returns once the relay has closed, looking every few seconds; runs on the relay's strand.
asio::awaitable<void> relayClosed(std::shared_ptr<extender::clientTargetConnection> relay) {
  // isClosed is polled on the relay's strand, so the close is noticed up to kRelayPoll late.
  asio::steady_timer timer(relay->strand);
  while (!relay->isClosed()) {
    timer.expires_after(kRelayPoll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> StartFSNotifier(std::shared_ptr<extender::Client> client, std::shared_ptr<Notifier> files,
                                      std::string dialID,
                                      std::string containerSessionID,
                                      std::shared_ptr<extender::clientTargetConnection> relay) {
  logging::Infof("Starting notifier for session %s", textfmt::Clip(containerSessionID));
  const std::string transferDir = client->DockerFileTransferDirectory;
  // With no transfer directory configured, no watch is started.
  if (transferDir.empty()) co_return;
  auto made = InotifyHub::Get();
  if (made.err) {
    std::printf("ERROR %s\n", made.err.Message().c_str());
    co_return;
  }
  InotifyHub* hub = made.value;
  // Checked before any path is built from the identifier.
  if (!validSessionName(containerSessionID)) {
    logging::Errorf("%s", textfmt::Errorf("invalid container session identifier %s", textfmt::Clip(containerSessionID)));
    co_return;
  }
  bool podman = client->IsPodman;
  // Directory calls block, so they run on the blocking pool. The references the lambda captures
  // stay in this frame while it is awaited on the next line.
  auto opening = net::OnBlockingPool([&] { return openSessionDir(transferDir, containerSessionID, podman); });
  auto [dir, dirErr] = co_await std::move(opening);
  if (dirErr) {
    logging::Errorf("%s", dirErr);
    co_return;
  }
  std::string path = FullPath(transferDir, containerSessionID);
  logging::Infof("Starting watcher for %s", textfmt::Clip(path));
  auto watch = std::make_shared<SessionWatch>(client, files, dialID, path, std::move(dir), hub->Strand());
  // Add runs on the hub's strand because dispatch reads sinks_ there without a lock. co_spawn with
  // use_awaitable brings the watch descriptor back here.
  auto adding = asio::co_spawn(hub->Strand(), [hub, watch]() -> asio::awaitable<errors::Result<int>> {
    co_return hub->Add(watch->DirFd(), watch);
  }, asio::use_awaitable);
  auto added = co_await std::move(adding);
  if (added.err) {
    logging::Errorf("%s", added.err);
    co_return;
  }
  int wd = added.value;
  // Waits on the relay's strand, where isClosed is read.
  auto watching = asio::co_spawn(relay->strand, relayClosed(relay), asio::use_awaitable);
  co_await std::move(watching);
  logging::Debugf("Target connection is closed, exiting notifier");
  // Removal also goes through the hub's strand. waitAndOffer coroutines already started keep their
  // own reference to the watch.
  auto removing = asio::co_spawn(hub->Strand(), [hub, wd, watch]() -> asio::awaitable<void> {
    hub->Remove(wd, watch.get());
    co_return;
  }, asio::use_awaitable);
  co_await std::move(removing);
  logging::Infof("Exiting notifier for session %s", textfmt::Clip(containerSessionID));
}

}  // namespace filetransfer
