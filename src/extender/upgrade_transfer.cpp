/*
 * Runs an accepted upgrade upload through to install. After the response, the incoming directory
 * is made and a watchdog starts on its own strand. The loop then reads parts from the control
 * transport, checks message type, decoding, upload ID and version, and stores each part on the
 * blocking pool until the last one. TransferEnd makes sure every way out sends a single abort
 * status. After the last part the loop claims the end itself, extracts the package, sends a
 * time-bounded final status and calls the finished callback.
 */
#include "extender/upgrade_transfer.hpp"

#include <boost/asio/as_tuple.hpp>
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
  // The timer sits on the given strand, so the watchdog and the stop callback both run there and
  // `stopped` needs no lock.
  explicit TransferEnd(asio::any_io_executor strand) : timer(std::move(strand)) {}
  asio::steady_timer timer;  // and `stopped`: on the timer's strand
  bool stopped = false;
  std::atomic<bool> reading = false;
  std::atomic<bool> reported = false;
  // exchange returns true for every caller after the first, so only one Claim ever succeeds.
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
    // The error is ignored: a cancel from the stop callback also wakes the wait, and `stopped`
    // decides.
    co_await end->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (end->stopped) co_return;
    // Past the deadline while the loop is blocked in a read, the watchdog takes the report; if the
    // loop is between reads or has already claimed, the watchdog checks again a second later.
    if (end->reading && end->Claim()) break;
    // Between reads the loop looks at the deadline itself; look again shortly.
    end->timer.expires_after(std::chrono::seconds(1));
  }
  logging::Errorf("Operation timed out. Aborting");
  std::string text(kTimedOut);
  co_await StatusAborted(client, std::move(text));
  // A read that then fails finds the end already claimed, so it sends no second status.
  co_await client->Close();
}

asio::awaitable<void> reportThenStopWaiting(std::shared_ptr<Client> client, std::string text,
                                            std::shared_ptr<asio::steady_timer> wait) {
  co_await StatusUpdate(std::move(client), std::move(text));
  // In the past, the wait ends whether it has begun or not.
  wait->expires_at(clock::time_point::min());
}

asio::awaitable<void> waitFor(std::shared_ptr<asio::steady_timer> wait) {
  // as_tuple turns the operation_aborted from the early expiry into a value instead of an
  // exception.
  co_await wait->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends the report, but waits for it at most `limit`: a server that does not read must not keep
// the installer waiting for the exit. Both ends of the wait run on one strand.
asio::awaitable<void> reportWithin(std::shared_ptr<Client> client, std::string text, clock::duration limit) {
  // With a limit of 5 s and a report that takes 1 s, the wait ends after about 1 s. A report stuck
  // past 5 s lets the timer end the wait while the report keeps running detached.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto wait = std::make_shared<asio::steady_timer>(strand, limit);
  asio::co_spawn(strand, reportThenStopWaiting(std::move(client), std::move(text), wait), asio::detached);
  co_await asio::co_spawn(strand, waitFor(wait), asio::use_awaitable);
}

std::string packagePath(const std::string& filename) {
  // Trailing slashes are dropped and only the last component is kept, so "pkg/x.rpm/" gives
  // "x.rpm", which is joined to the incoming directory and sanitized.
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
  auto accepted = co_await createAndSendUploadResponse(client, request);
  // A refusal or a failed response has already sent its abort status.
  if (!accepted) co_return;
  logging::Infof("OK, waiting for incoming file");
  std::string uploading = "Uploading " + request.Filename;
  co_await StatusUpdate(client, std::move(uploading));
  std::string incoming = upgrade::kIncomingDirectory;
  auto makeIncoming = [&incoming] { return createIncomingDir(incoming); };
  co_await net::OnBlockingPool(makeIncoming);

  logging::Debugf("Start timeout handler");
  const clock::time_point start = clock::now();
  // The deadline runs from here, after the response and the directory, not from the request.
  auto end = std::make_shared<TransferEnd>(asio::make_strand(co_await asio::this_coro::executor));
  end->timer.expires_at(start + settings.deadline);
  auto watchdog = watchReads(client, end);
  asio::co_spawn(end->timer.get_executor(), std::move(watchdog), asio::detached);
  // However the coroutine leaves, the watchdog is stopped on its own strand, so it never acts
  // after the transfer ends.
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
  // Within the cap: the response refused larger announcements.
  const auto announced = static_cast<std::uint64_t>(request.Filesize);
  auto& transport = client->ControlTransport();
  while (true) {
    // The loop checks the deadline before each read; during a read the watchdog covers it.
    if (clock::now() >= start + settings.deadline) {
      if (!end->reported) logging::Errorf("Operation timed out. Aborting");
      co_await abortTransfer(client, *end, kTimedOut);
      co_return;
    }
    logging::Debugf("wait for msg");
    // reading brackets only the read, so the watchdog never reports while a part is being stored.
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
    auto storePart = [&] {
      // Runs on the blocking pool; path, part and announced are captured by reference and stay
      // alive while the coroutine waits for it.
      auto err = appendFileToUpgradeDir(path, part, client->Params().MaxBufferSize, request.Hash, announced, start);
      // Known bad: nothing should ever pick it up, nor append to it.
      if (IsCorruptedPackage(err) || IsOversizedPackage(err)) ::unlink(path.c_str());
      return err;
    };
    // The last part hashes the whole package.
    if (auto err = co_await net::OnBlockingPool(storePart, part.LastMessage ? net::Lane::Bulk : net::Lane::Short)) {
      // Each failure kind has its own abort text; a corrupt or oversized file was already unlinked
      // inside storePart.
      if (IsCorruptedPackage(err)) {
        co_await abortTransfer(client, *end, "Corrupted file, upgrade aborted.");
      } else if (IsOversizedPackage(err)) {
        logging::Errorf("Upgrade file grows past its announced size of %d bytes", request.Filesize);
        co_await abortTransfer(client, *end, "Upgrade file larger than announced, upgrade aborted.");
      } else {
        co_await abortTransfer(client, *end, "Cannot save file on remote server. Upgrade aborted.");
      }
      co_return;
    }
    // LastMessage alone ends the loop, after that part is stored and its hash checked.
    if (part.LastMessage) break;
  }

  // The watchdog must not close the connection under the checks, which take their time.
  if (!end->Claim()) co_return;
  // The loop now owns the end: a late watchdog wake finds it claimed and neither reports nor
  // closes the client.
  logging::Infof("Upload finished.");
  // accepted holds the host stats resolved at acceptance and keeps the upgrade slot held through
  // extraction.
  auto extract = [&accepted, &path] {
    auto err = upgrade::ExtractRPM(accepted->stats, path);
    // Gone before the server hears of it, so that a new attempt never meets the old file.
    if (err) ::unlink(path.c_str());
    return err;
  };
  if (auto err = co_await net::OnBlockingPool(extract, net::Lane::Bulk)) {
    logging::Errorf("Extract failed, upgrade aborted.");
    std::string text = err.Message();
    co_await StatusAborted(client, std::move(text));
    co_return;
  }
  std::string done = "RPM extracted, upgrade files ready. Exiting app.";
  logging::Infof("%s", done);
  co_await reportWithin(client, std::move(done), settings.finalReportLimit);
  // finished runs only after extraction succeeded and the last report went out or timed out; the
  // slot is released when accepted goes out of scope after it.
  settings.finished();
}

// settings is copied into the handler, so every upgrade request gets the same deadline, report
// limit and finished callback.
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
