#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "extender/status_report.hpp"

// Status reports to the server: a text and a snapshot of the host, sent as
// MSG_STATUS_MESSAGE_REQUEST on the client's control connection. Nothing is retried.
namespace extender {

class Client;

// Sends one report; a failure is logged and returned.
boost::asio::awaitable<errors::Error> SendStatusMessage(std::shared_ptr<Client> client, std::string text,
                                                        StatusKind kind);

boost::asio::awaitable<errors::Error> StatusUpdate(std::shared_ptr<Client> client, std::string text);
boost::asio::awaitable<errors::Error> StatusSuccess(std::shared_ptr<Client> client, std::string text);
boost::asio::awaitable<errors::Error> StatusAborted(std::shared_ptr<Client> client, std::string text);
boost::asio::awaitable<errors::Error> StatusRolledBack(std::shared_ptr<Client> client, std::string text);

// Lists the images of the running containers, joined by commas. The Carrier's container
// runtime installs it; reports leave the field empty without one.
using ImagesInUseFn = std::function<boost::asio::awaitable<std::string>(const Client&)>;
void SetImagesInUseLister(ImagesInUseFn lister);

}  // namespace extender
