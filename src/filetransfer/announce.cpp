/*
 * Offers a file from a watched directory to the server. The file is opened, sized and hashed on
 * the blocking pool, its size and digest are remembered in the Notifier, and a
 * CarrierFileDownloadRequest carrying them is marshalled and sent on the client's control
 * transport. An open failure, an empty or too large file, or a failed hash is logged and ends the
 * offer without any message to the server.
 */
#include "filetransfer/announce.hpp"

#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "filetransfer/outgoing_file.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "secsh/marshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

namespace proto = extender_protocol;

// What is offered: the size and digest of the file, or none after a logged refusal.
std::optional<Announced> examineFile(int dir, const std::string& name, const std::string& fullPath,
                                     std::int64_t maxFileSize) {
  auto [file, err] = OutgoingFile::Open(dir, name);
  if (err) {
    logging::Errorf("Error opening file %s", textfmt::Clip(fullPath));
    logging::Errorf("%v", err);
    return std::nullopt;
  }
  // A size of zero or less is refused.
  if (file.Size() <= 0) {
    logging::Errorf("Empty file %s size %d", textfmt::Clip(fullPath), file.Size());
    return std::nullopt;
  }
  logging::Debugf("File size: %d", file.Size());
  // The limit is exclusive: a file of exactly maxFileSize bytes is refused.
  if (file.Size() >= maxFileSize) {
    logging::Errorf("File %s too large: %d bytes. Maximum size limit: %d bytes. Download cancelled.",
                    textfmt::Clip(fullPath), file.Size(), maxFileSize);
    return std::nullopt;
  }
  auto [digest, hashErr] = DigestOf(file);
  if (hashErr) {
    // Still being written: its next change brings it back.
    logging::Errorf("Failed to hash file: %s", hashErr);
    return std::nullopt;
  }
  logging::Debugf("File hash %s", digest);
  return Announced{file.Size(), digest};
}

}  // namespace

boost::asio::awaitable<void> downloadFile(std::shared_ptr<extender::Client> client, std::shared_ptr<Notifier> files,
                                          std::string dialID,
                                          std::shared_ptr<const OwnedFd> dir, std::string name, std::string fullPath) {
  std::int64_t maxFileSize = client->Params().MaxFileSize;
  // The lambda refers to this coroutine's own parameters, which stay alive while it awaits the
  // result.
  auto examine = [&] { return examineFile(dir->get(), name, fullPath, maxFileSize); };
  auto examining = net::OnBlockingPool(examine, net::Lane::Bulk);
  auto announced = co_await std::move(examining);
  if (!announced) co_return;
  // Remembered before the request goes out, so the response that follows can compare the bytes it
  // reads with this size and digest.
  files->RememberAnnounced(fullPath, *announced);
  // The empty error text marks a plain offer rather than a reported failure.
  auto sending = sendCarrierFileDownloadRequest(*client, dialID, fullPath, announced->size, announced->digest, "");
  // A failed send is only debug-logged; the offer is not retried here.
  if (auto err = co_await std::move(sending)) logging::Debugf("%v", err);
}

boost::asio::awaitable<errors::Error> sendCarrierFileDownloadRequest(extender::Client& client, std::string id,
                                                                     std::string path, std::int64_t size,
                                                                     std::string digest, std::string errorText) {
  proto::CarrierFileDownloadRequest request{proto::CarrierVersion, std::move(id), std::move(path), size,
                                            std::move(digest), std::move(errorText)};
  logging::Debugf("File download request. Filename: %s", textfmt::Clip(request.Filename));
  auto [payload, err] = secsh::Marshal(request);
  // An encoding failure sends nothing.
  if (err) co_return textfmt::Errorf("Failed to encode file downloaded message: %v", err);
  auto writing = client.ControlTransport().WriteControlMessage(proto::MSG_CARRIER_FILE_DOWNLOAD_REQUEST, payload);
  if (auto sendErr = co_await std::move(writing)) {
    co_return textfmt::Errorf("Failed to send file downloaded message: %s", sendErr);
  }
  // An empty error means the request was written.
  co_return errors::Error{};
}

}  // namespace filetransfer
