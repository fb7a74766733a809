/*
 * Builds and registers one relay client, logs the outcome and raises the process-wide connected
 * flag. In carrier mode it then fills the container settings on the blocking pool, and closes the
 * client again if that fails. A caller gets either a client with no error or a null client with
 * the error.
 */
#include "program/connect_to_server.hpp"

#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "program/carrier_setup.hpp"
#include "program/connection_flag.hpp"
#include "program/variant.hpp"

namespace program {

boost::asio::awaitable<errors::Result<std::shared_ptr<extender::Client>>> connectToServer(
    extender::ClientParameters params) {
  logging::Infof("Connecting to Morvane %s proxy server at %s", params.Protocol, params.BaseURL);
  // Protocol and BaseURL are copied before params is moved into NewClient, so the log lines after
  // the move can still print them.
  std::string protocol = params.Protocol, baseURL = params.BaseURL;
  auto [client, err] = co_await extender::NewClient(std::move(params));
  if (err) {
    logging::Errorf("Failed to connect to Morvane %s proxy server: %v", protocol, err);
    co_return errors::Result<std::shared_ptr<extender::Client>>{nullptr, err};
  }
  logging::Infof("Connected to %s", baseURL);
  SetConnectionEstablished();
  // The flag is raised before the carrier setup, so a failed settings fill still leaves the
  // process marked as connected.
  if (IsCarrier()) {
    // Looks for the runtime executable on disk.
    extender::Client& settled = *client;
    // settled refers into the object that client owns, and client stays alive in this coroutine
    // until the blocking work has been awaited.
    auto filling = net::OnBlockingPool([&settled] { return fillContainerSettings(settled); });
    if (auto settingsErr = co_await std::move(filling)) {
      co_await client->Close();
      co_return errors::Result<std::shared_ptr<extender::Client>>{nullptr, settingsErr};
    }
  }
  co_return errors::Result<std::shared_ptr<extender::Client>>{std::move(client), {}};
}

}  // namespace program
