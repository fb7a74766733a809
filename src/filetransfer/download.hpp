#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "extender_protocol/carrier_files.hpp"
#include "filetransfer/file_table.hpp"

namespace extender {
class Client;
}

namespace filetransfer {

// Serves one MSG_CARRIER_FILE_DOWNLOAD_RESPONSE: sends the named file of the transfer
// directory in parts on the transfer's own data connection, failing it when its bytes are not
// those announced in `files`.
boost::asio::awaitable<void> processCarrierFileDownloadResponse(std::shared_ptr<extender::Client> client,
                                                                std::shared_ptr<Notifier> files,
                                                                extender_protocol::CarrierFileDownloadResponse response);

}  // namespace filetransfer
