#pragma once

#include <memory>

#include "filetransfer/file_table.hpp"
#include "filetransfer/transfer_owner.hpp"

// The Carrier's file transfers as the control loop reaches them.
namespace filetransfer {

// Registers the handlers of MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, MSG_CARRIER_FILE_UPLOAD_REQUEST
// and MSG_CARRIER_FILE_DELETE_REQUEST in the dispatch table of clients made from now on.
// Files received are marked in `files`, files sent are checked against what the session watches
// of those clients announced there. Directories made for containers are given to the user and group that `owner` names.
void RegisterHandlers(std::shared_ptr<Notifier> files, OwnerResolver owner);

}  // namespace filetransfer
