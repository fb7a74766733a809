#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "filetransfer/confined.hpp"
#include "filetransfer/file_table.hpp"

namespace extender {
class Client;
}

namespace filetransfer {

// Offers the file `name` of a watched session directory (held by `dir`) to the server, with its
// size and digest taken from one open descriptor. Empty files, files of `MaxFileSize` bytes or
// more and anything but a regular file of one link are logged and not offered. What is offered
// is remembered in `files`.
boost::asio::awaitable<void> downloadFile(std::shared_ptr<extender::Client> client, std::shared_ptr<Notifier> files,
                                          std::string dialID,
                                          std::shared_ptr<const OwnedFd> dir, std::string name, std::string fullPath);

// Sends MSG_CARRIER_FILE_DOWNLOAD_REQUEST on the control connection.
boost::asio::awaitable<errors::Error> sendCarrierFileDownloadRequest(extender::Client& client, std::string id,
                                                                     std::string path, std::int64_t size,
                                                                     std::string digest, std::string errorText);

}  // namespace filetransfer
