#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "extender_protocol/carrier_files.hpp"

namespace extender {
class Client;
}

namespace filetransfer {

// Serves one MSG_CARRIER_FILE_DELETE_REQUEST: removes the file or empty directory that the
// server names in the transfer directory. Nothing goes back to the server.
boost::asio::awaitable<void> processCarrierFileDeleteRequest(std::shared_ptr<extender::Client> client,
                                                             extender_protocol::CarrierFileDeleteRequest request);

}  // namespace filetransfer
