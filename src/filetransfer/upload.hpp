#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "extender_protocol/carrier_files.hpp"
#include "filetransfer/file_table.hpp"

namespace extender {
class Client;
}

namespace filetransfer {

// Serves one MSG_CARRIER_FILE_UPLOAD_REQUEST: opens the upload's own data connection, states
// the agent's limits on it and stores the parts that follow in the transfer directory, marking
// the file in `files` as one that came from the server.
boost::asio::awaitable<void> processCarrierFileUploadRequest(std::shared_ptr<extender::Client> client,
                                                             std::shared_ptr<Notifier> files,
                                                             extender_protocol::CarrierFileUploadRequest request);

}  // namespace filetransfer
