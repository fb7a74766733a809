#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "filetransfer/file_table.hpp"

namespace extender {
class Client;
class clientTargetConnection;
}  // namespace extender

namespace filetransfer {

// Watches the download directory of a relayed web-application session, the session directory
// `containerSessionID` in the client's transfer directory (made when missing): each file that
// the container saves there is offered to the server once it has been left alone for the trigger
// delay, unless `files` marks it as come from the server. Ends within about 3 seconds after
// `relay` has closed; files whose delay is running then are still offered.
boost::asio::awaitable<void> StartFSNotifier(std::shared_ptr<extender::Client> client, std::shared_ptr<Notifier> files,
                                             std::string dialID,
                                             std::string containerSessionID,
                                             std::shared_ptr<extender::clientTargetConnection> relay);

}  // namespace filetransfer
