#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "extender_protocol/carrier_files.hpp"

namespace extender {
class Client;
}

namespace filetransfer {

// Serves one MSG_CARRIER_FILE_UPLOAD_REQUEST: opens the upload's own data connection, states
// the agent's limits on it and stores the parts that follow in the transfer directory.
boost::asio::awaitable<void> processCarrierFileUploadRequest(std::shared_ptr<extender::Client> client,
                                                             extender_protocol::CarrierFileUploadRequest request);

}  // namespace filetransfer
