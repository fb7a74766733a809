/*
 * Binds the three Carrier file messages to their handlers in the extender dispatch table. Each
 * message is decoded against CarrierVersion, and each handler is registered with Runs::OwnTask.
 * The download and upload handlers capture the one shared Notifier, so every transfer of every
 * client reads and marks the same file table. The delete handler takes no Notifier. The owner
 * resolver is set before any handler is registered, so the directories made by the first transfer
 * already receive their owner.
 */
#include "filetransfer/handlers.hpp"

#include "extender/dispatch_table.hpp"
#include "extender_protocol/messages.hpp"
#include "filetransfer/delete_file.hpp"
#include "filetransfer/download.hpp"
#include "filetransfer/upload.hpp"

namespace filetransfer {

namespace proto = extender_protocol;

void RegisterHandlers(std::shared_ptr<Notifier> files, OwnerResolver owner) {
  SetOwnerResolver(std::move(owner));
  extender::RegisterHandler(
      proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE,
      extender::MakeDispatchEntry<proto::CarrierFileDownloadResponse>(
          proto::CarrierVersion, "Connection[control]: failed to decode file download response message: %v",
          "Connection[control]: failed to decode file download response message: unsupported protocol version %d",
          extender::Runs::OwnTask,
          [files](std::shared_ptr<extender::Client> client, proto::CarrierFileDownloadResponse response) {
            // The lambda holds its own copy of the shared pointer, so the Notifier lives at least
            // as long as this dispatch entry.
            return processCarrierFileDownloadResponse(std::move(client), files, std::move(response));
          }));
  extender::RegisterHandler(
      proto::MSG_CARRIER_FILE_UPLOAD_REQUEST,
      extender::MakeDispatchEntry<proto::CarrierFileUploadRequest>(
          proto::CarrierVersion, "Connection[control]: failed to decode file upload response message: %v",
          "Connection[control]: failed to decode file upload response message: unsupported protocol version %d",
          extender::Runs::OwnTask,
          [files](std::shared_ptr<extender::Client> client, proto::CarrierFileUploadRequest request) {
            return processCarrierFileUploadRequest(std::move(client), files, std::move(request));
          }));
  // The delete handler is passed as it stands, because it already takes the client and the decoded
  // request and needs no Notifier.
  extender::RegisterHandler(
      proto::MSG_CARRIER_FILE_DELETE_REQUEST,
      extender::MakeDispatchEntry<proto::CarrierFileDeleteRequest>(
          proto::CarrierVersion, "Connection[control]: failed to decode file delete request message: %v",
          "Connection[control]: failed to decode file delete request message: unsupported protocol version %d",
          extender::Runs::OwnTask, processCarrierFileDeleteRequest));
}

}  // namespace filetransfer
