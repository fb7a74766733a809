#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "containers/container_ops.hpp"
#include "errors/error.hpp"
#include "extender/dispatch_table.hpp"
#include "extender_protocol/carrier_dial.hpp"
#include "filetransfer/file_table.hpp"

namespace extender {
class Client;
}

// A web-application session: the session's browser container is found or launched, and the
// dial is relayed to the container's published port on the loopback address.
namespace carrier {

// The container runtime as the relay client is set up to use it.
containers::RuntimeSettings RuntimeOf(const extender::Client& client);

// Letters, digits, "_", "." and "-", neither "." nor "..": safe as part of a container name and
// as the name of a directory's child.
bool ValidContainerSessionID(std::string_view id);

// Serves one MSG_CARRIER_DIAL. The launch runs here; the wait for the container's services and
// the relay run on a task of their own, and so does the watch of the session's downloads, which
// does not offer the files that `files` marks as received.
boost::asio::awaitable<void> processCarrierDialRequest(std::shared_ptr<extender::Client> client,
                                                       std::shared_ptr<filetransfer::Notifier> files,
                                                       extender_protocol::CarrierDialRequest request);

// Starts a new container for the request's session and returns it with its host port.
boost::asio::awaitable<errors::Result<containers::FoundContainer>> launchContainer(
    extender::Client& client, extender_protocol::CarrierDialRequest& request);

// The control loop's entry for MSG_CARRIER_DIAL.
extender::DispatchEntry CarrierDialDispatchEntry(std::shared_ptr<filetransfer::Notifier> files);

}  // namespace carrier
