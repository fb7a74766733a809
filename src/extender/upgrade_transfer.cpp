#include "extender/upgrade_transfer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <atomic>
#include <string_view>

#include "extender/client.hpp"
#include "extender/status_message.hpp"
#include "extender_protocol/message_numbers.hpp"
#include "extender_protocol/versions.hpp"
#include "logging/logging.hpp"
#include "misc/files/files.hpp"
#include "net/runtime.hpp"
#include "secsh/unmarshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "upgrade/extract_rpm.hpp"

namespace extender {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;
using clock = std::chrono::steady_clock;

// Who reports the end of a transfer: the loop, or the watchdog of a read that waits past the
// deadline. Exactly one StatusAborted goes out.
struct TransferEnd {
  explicit TransferEnd(asio::any_io_executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;  // and `stopped`: on the timer's strand
  bool stopped = false;
  std::atomic<bool> reading = false;
  std::atomic<bool> reported = false;
  bool Claim() { return !reported.exchange(true); }
};

asio::awaitable<void> abortTransfer(const std::shared_ptr<Client>& client, TransferEnd& end, std::string_view text) {
  if (!end.Claim()) co_return;
  std::string owned(text);
  co_await StatusAborted(client, std::move(owned));
}

constexpr std::string_view kTimedOut = "Upload timed out. Upgrade aborted.";

// A read cannot be cut short without breaking the WebSocket, so a read that waits past the
// deadline ends the control connection; the supervisor then connects again.
asio::awaitable<void> watchReads(std::shared_ptr<Client> client, std::shared_ptr<TransferEnd> end) {
  while (true) {
    boost::system::error_code ec;
    co_await end->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (end->stopped) co_return;
    if (end->reading && end->Claim()) break;
    // Between reads the loop looks at the deadline itself; look again shortly.
    end->timer.expires_after(std::chrono::seconds(1));
  }
  logging::Errorf("Operation timed out. Aborting");
  std::string text(kTimedOut);
  co_await StatusAborted(client, std::move(text));
  co_await client->Close();
}

std::string packagePath(const std::string& filename) {
  std::string_view base = filename;
  while (base.size() > 1 && base.ends_with('/')) base.remove_suffix(1);
  if (auto slash = base.rfind('/'); slash != std::string_view::npos && base.size() > 1) base.remove_prefix(slash + 1);
  return misc::SanitizeFileName(std::string(upgrade::kIncomingDirectory) + std::string(base));
}

}  // namespace

asio::awaitable<void> processExtenderUpgradeUploadRequest(std::shared_ptr<Client> client,
                                                          proto::UpgradeUploadRequest request,
                                                          UpgradeTransferSettings settings) {
  logging::Debugf("processExtenderUpgradeRequest filename %s", textfmt::Clip(request.Filename));
  logging::Debugf("Got file transfer id: %s", textfmt::Clip(request.UploadID));
  auto stats = co_await createAndSendUploadResponse(client, request);
  if (!stats) co_return;
  logging::Infof("OK, waiting for incoming file");
  std::string uploading = "Uploading " + request.Filename;
  co_await StatusUpdate(client, std::move(uploading));
  std::string incoming = upgrade::kIncomingDirectory;
  auto makeIncoming = [&incoming] { return createIncomingDir(incoming); };
  co_await net::OnBlockingPool(makeIncoming);

  logging::Debugf("Start timeout handler");
  const clock::time_point start = clock::now();
  auto end = std::make_shared<TransferEnd>(asio::make_strand(co_await asio::this_coro::executor));
  end->timer.expires_at(start + settings.deadline);
  auto watchdog = watchReads(client, end);
  asio::co_spawn(end->timer.get_executor(), std::move(watchdog), asio::detached);
  struct StopWatchdog {
    std::shared_ptr<TransferEnd> end;
    ~StopWatchdog() {
      asio::post(end->timer.get_executor(), [end = end] {
        end->stopped = true;
        end->timer.cancel();
      });
    }
  } stopWatchdog{end};

  const std::string path = packagePath(request.Filename);
  std::uint64_t stored = 0;
  auto& transport = client->ControlTransport();
  while (true) {
    if (clock::now() >= start + settings.deadline) {
      if (!end->reported) logging::Errorf("Operation timed out. Aborting");
      co_await abortTransfer(client, *end, kTimedOut);
      co_return;
    }
    logging::Debugf("wait for msg");
    end->reading = true;
    auto message = co_await transport.ReadControlMessage();
    end->reading = false;
    if (message.err) {
      if (!end->reported) logging::Errorf("Failed to receive file upload request: %v", message.err);
      co_await abortTransfer(client, *end, "Socket error, upload aborted.");
      co_return;
    }
    if (message.number != proto::MSG_UPGRADE_FILE_UPLOAD) {
      logging::Errorf("Received unexpected message %s while waiting for upgrade file transfer request",
                      proto::MessageName(message.number));
      co_await abortTransfer(client, *end, "Unexpected protocol message, upload aborted.");
      co_return;
    }
    proto::UpgradeFileUpload part;
    if (auto err = secsh::Unmarshal(message.payload, part)) {
      logging::Errorf("Failed to decode upgrade file upload request: %v", err);
      co_await abortTransfer(client, *end, "Failed to decode message, upgrade aborted.");
      co_return;
    }
    if (part.UploadID != request.UploadID) {
      logging::Errorf("Invalid upload ID %s, expected %s. Upgrade aborted.", textfmt::Clip(part.UploadID),
                      textfmt::Clip(request.UploadID));
      co_await abortTransfer(client, *end, "Invalid upload ID, upgrade aborted.");
      co_return;
    }
    if (part.Version != proto::StatusVersion) {
      logging::Errorf("Failed to decode upgrade file upload request: unsupported protocol version %d", part.Version);
      std::string text = textfmt::Sprintf(
          "Unsupported extender protocol version %d. Zirovize too old to support remote upgrade.", part.Version);
      co_await abortTransfer(client, *end, text);
      co_return;
    }
    logging::Debugf("Transfer filename: %s, request # %d", textfmt::Clip(request.Filename), part.PartNumber);
    logging::Debugf("Saving upgrade file to %s", textfmt::Clip(path));
    stored = (part.PartNumber == 1 ? 0 : stored) + part.Data.size();
    if (stored > static_cast<std::uint64_t>(request.Filesize)) {
      logging::Errorf("Upgrade file grows past its announced size of %d bytes", request.Filesize);
      co_await abortTransfer(client, *end, "Upgrade file larger than announced, upgrade aborted.");
      co_return;
    }
    auto storePart = [&] {
      auto err = appendFileToUpgradeDir(path, part, client->Params().MaxBufferSize, request.Hash, start);
      // Known bad: nothing should ever pick it up.
      if (IsCorruptedPackage(err)) ::unlink(path.c_str());
      return err;
    };
    if (auto err = co_await net::OnBlockingPool(storePart)) {
      if (IsCorruptedPackage(err)) {
        co_await abortTransfer(client, *end, "Corrupted file, upgrade aborted.");
        co_return;
      }
      co_await abortTransfer(client, *end, "Cannot save file on remote server. Upgrade aborted.");
      co_return;
    }
    if (part.LastMessage) break;
  }

  // The watchdog must not close the connection under the checks, which take their time.
  if (!end->Claim()) co_return;
  logging::Infof("Upload finished.");
  auto extract = [&stats, &path] {
    auto err = upgrade::ExtractRPM(*stats, path);
    // Gone before the server hears of it, so that a new attempt never meets the old file.
    if (err) ::unlink(path.c_str());
    return err;
  };
  if (auto err = co_await net::OnBlockingPool(extract)) {
    logging::Errorf("Extract failed, upgrade aborted.");
    std::string text = err.Message();
    co_await StatusAborted(client, std::move(text));
    co_return;
  }
  std::string done = "RPM extracted, upgrade files ready. Exiting app.";
  logging::Infof("%s", done);
  co_await StatusUpdate(client, std::move(done));
  settings.finished();
}

DispatchEntry UpgradeDispatchEntry(UpgradeTransferSettings settings) {
  Handler<proto::UpgradeUploadRequest> handler = [settings](std::shared_ptr<Client> client,
                                                            proto::UpgradeUploadRequest request) {
    return processExtenderUpgradeUploadRequest(std::move(client), std::move(request), settings);
  };
  return MakeDispatchEntry<proto::UpgradeUploadRequest>(
      proto::StatusVersion, "Connection[control]: failed to decode upgrade file upload response message: %v",
      "Connection[control]: failed to decode upgrade file upload response message: unsupported protocol version %d",
      Runs::InLoop, std::move(handler));
}

}  // namespace extender
