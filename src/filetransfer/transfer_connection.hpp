#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "extenderutil/transport.hpp"

namespace extender {
class Client;
}

namespace filetransfer {

// "<base>/<kind>/<id>/<transfer id>", the last two escaped as path segments.
std::string TransferURL(std::string_view baseURL, std::string_view kind, std::string_view id,
                        std::string_view transferID);

// Opens a file transfer's own data connection to `url` as a relay's data connection is opened
// (the session cookie pins it to the control connection's server instance), with the same
// keepalive: a server that stops answering, or stops taking what is written, ends it. Reads
// take messages of up to `readMax` bytes; the keepalive hears the server only while one is in
// progress.
boost::asio::awaitable<errors::Result<std::unique_ptr<extenderutil::ExtenderTransport>>> OpenTransferConnection(
    extender::Client& client, std::string id, std::string url, std::size_t readMax);

// Sends MSG_CARRIER_GENERIC_ERROR on the control connection.
boost::asio::awaitable<errors::Error> sendCarrierGenericError(extender::Client& client, std::string text);

}  // namespace filetransfer
