/*
 * Serves an upload request from the server. It checks that a transfer directory is set, opens a
 * dedicated data connection, and answers on it with the agent's ids and limits. It then reads
 * CarrierFileUpload parts, storing each into an IncomingFile created when the first part arrives.
 * Failures before the connection exists are reported on the control connection through
 * sendCarrierGenericError; later ones are only logged. Disk work, storing and closing, runs on the
 * blocking pool, and the transport is closed once it has been opened, whatever happens next.
 */
#include "filetransfer/upload.hpp"

#include <algorithm>

#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "filetransfer/confined.hpp"
#include "filetransfer/incoming_file.hpp"
#include "filetransfer/transfer_connection.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

namespace asio = boost::asio;
namespace proto = extender_protocol;

// Room for a part's other fields beside its data.
constexpr std::size_t kPartOverhead = 64 * 1024;

asio::awaitable<errors::Error> sendUploadResponse(extender::Client& client, extenderutil::ExtenderTransport& trans,
                                                  const proto::CarrierFileUploadRequest& request) {
  const auto& p = client.Params();
  // Echoes the request's ID and UploadID and carries the same MaxBufferSize and MaxFileSize that
  // receiveFile later passes to IncomingFile as TransferLimits.
  proto::CarrierFileUploadResponse response{proto::CarrierVersion, request.ID,      p.ClientID,
                                            p.ClientSecret,        request.UploadID, p.MaxBufferSize,
                                            p.MaxFileSize,         p.TriggerDelay};
  auto [payload, err] = secsh::Marshal(response);
  if (err) co_return textfmt::Errorf("Failed to encode upload response: %v", err);
  if (auto sendErr = co_await trans.WriteControlMessage(proto::CarrierFileUploadResponseNumber, payload)) {
    co_return textfmt::Errorf("Failed to send file upload response: %v", sendErr);
  }
  co_return errors::Error{};
}

// The next part; none, logged, when the connection has no more or sends something else.
asio::awaitable<std::optional<proto::CarrierFileUpload>> receivePart(extenderutil::ExtenderTransport& trans) {
  auto [number, payload, err] = co_await trans.ReadControlMessage();
  if (err) {
    logging::Errorf("Failed to receive file upload request: %v", err);
    co_return std::nullopt;
  }
  if (number != proto::MSG_CARRIER_FILE_UPLOAD) {
    logging::Errorf("Received unexpected message %s while waiting for file transfer request", proto::MessageName(number));
    co_return std::nullopt;
  }
  proto::CarrierFileUpload part;
  if (auto decodeErr = secsh::Unmarshal(payload, part)) {
    logging::Errorf("Failed to decode file upload request: %v", decodeErr);
    co_return std::nullopt;
  }
  // The version is checked only after a successful decode, so a part whose layout does not decode
  // is logged as a decode error instead.
  if (part.Version != proto::CarrierVersion) {
    logging::Errorf("Failed to decode file upload request: unsupported protocol version %d", part.Version);
    co_return std::nullopt;
  }
  co_return part;
}

// Stores parts into `file` (made with the first) until the last one, an error or the end of
// the connection.
asio::awaitable<void> receiveFile(extender::Client& client, Notifier& files, extenderutil::ExtenderTransport& trans,
                                  const proto::CarrierFileUploadRequest& request, std::unique_ptr<IncomingFile>& file) {
  while (true) {
    auto part = co_await receivePart(trans);
    if (!part) co_return;
    logging::Debugf("Transfer %s, filename: %s, request # %d", textfmt::Clip(request.ID), textfmt::Clip(part->Filename),
                    part->PartNumber);
    // The file is created on the first part, so a connection that ends before any part leaves no
    // file. Its name comes from the request; the part's Filename is only logged.
    if (!file) {
      auto [clean, refused] = DestinationBeneath(request.Filename);
      // On refusal the loop ends with `file` still null, so the caller's reset closes nothing.
      if (refused) {
        logging::Errorf("Refusing file %s: %s", textfmt::Clip(request.Filename), refused);
        co_return;
      }
      const auto& p = client.Params();
      file = std::make_unique<IncomingFile>(files, client.DockerFileTransferDirectory, clean, request.Hash,
                                            TransferLimits{p.MaxBufferSize, p.MaxFileSize});
      logging::Debugf("Saving file to Carrier: %s", textfmt::Clip(file->Path()));
    }
    // `file` and `part` are captured by reference. That holds only because the coroutine awaits
    // the store on the next line before either changes.
    auto storing = net::OnBlockingPool([&file, &part] { return file->Store(*part); });
    // A true result asks for another part. Any false ends the transfer, and the finish is logged
    // only when that part carried LastMessage.
    if (co_await std::move(storing)) continue;
    if (part->LastMessage) {
      logging::Debugf("Last message, closing connection");
      logging::Infof("Upload %s finished.", textfmt::Clip(request.ID));
    }
    co_return;
  }
}

}  // namespace

asio::awaitable<void> processCarrierFileUploadRequest(std::shared_ptr<extender::Client> client,
                                                      std::shared_ptr<Notifier> files,
                                                      proto::CarrierFileUploadRequest request) {
  logging::Debugf("processCarrierFileUploadRequest filename %s", textfmt::Clip(request.Filename));
  logging::Debugf("Got file transfer id: %s", textfmt::Clip(request.UploadID));
  // An empty directory turns uploads off. The refusal goes on the control connection because no
  // data connection has been opened.
  if (client->DockerFileTransferDirectory.empty()) {
    logging::Infof("Carrier file transfer is disabled");
    auto sending = sendCarrierGenericError(*client, "Carrier file transfer is disabled");
    if (auto err = co_await std::move(sending)) logging::Errorf("%v", err);
    co_return;
  }
  // Gives BaseURL + "/fileupload", then the request ID, then the upload ID.
  std::string url = TransferURL(client->Params().BaseURL, "fileupload", request.ID, request.UploadID);
  // A negative MaxBufferSize counts as zero, so readMax is never below kPartOverhead. For example,
  // a MaxBufferSize of 1,048,576 gives 1,048,576 + 65,536 = 1,114,112 bytes per message.
  auto readMax = static_cast<std::size_t>(std::max<std::int64_t>(client->Params().MaxBufferSize, 0)) + kPartOverhead;
  auto opening = OpenTransferConnection(*client, request.ID, url, readMax);
  auto [trans, err] = co_await std::move(opening);
  // No transport exists here, so the error goes back over the control connection and the function
  // returns without a Close.
  if (err) {
    logging::Errorf("Failed to process Carrier upload request: %s", textfmt::Clip(err.Message()));
    auto text = textfmt::Sprintf("Could not open file upload connection to Morvane. %s", err.Message());
    auto sending = sendCarrierGenericError(*client, std::move(text));
    if (auto sendErr = co_await std::move(sending)) logging::Errorf("%v", sendErr);
    co_return;
  }
  logging::Debugf("Got transport!");
  logging::Debugf("Sending upload response");
  // If the response cannot be sent, no part is read and the transport is closed at once.
  if (auto sendErr = co_await sendUploadResponse(*client, *trans, request)) {
    logging::Errorf("%v", sendErr);
  } else {
    logging::Infof("OK, receive file and save to Carrier container");
    // Owned here rather than inside receiveFile, so the close below runs however receiveFile
    // returned.
    std::unique_ptr<IncomingFile> file;
    co_await receiveFile(*client, *files, *trans, request, file);
    // Closing a file just written may wait for the disk.
    auto closing = net::OnBlockingPool([&file] { file.reset(); });
    co_await std::move(closing);
  }
  // Reached both after a failed response and after the transfer; in the second case the file has
  // already been closed.
  co_await trans->Close();
}

}  // namespace filetransfer
