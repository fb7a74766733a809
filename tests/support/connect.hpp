/*
 * Opens a WebSocket transport to the development server. It builds a dialer whose only trust
 * anchor is the server's CA PEM, dials the server's URL for `path`, and wraps the resulting
 * WebSocket in a WsTransport. Either failure comes back as the error, paired with a null
 * transport.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "errors/error.hpp"
#include "net/ws_dial.hpp"
#include "support/dev_server.hpp"
#include "wstransport/wstransport.hpp"

namespace devserver {

// A transport to the development server, trusting its CA.
inline asio::awaitable<errors::Result<std::shared_ptr<wstransport::WsTransport>>> Connect(const DevServer& server,
                                                                                         std::string path = "/") {
  using Result = errors::Result<std::shared_ptr<wstransport::WsTransport>>;
  auto [dialer, err] = net::WsDialer::New({.trustAnchorPem = server.CaPem()});
  if (err) co_return Result{nullptr, err};
  auto [connection, dialErr] = co_await dialer->DialWebSocket(server.Url(path), {});
  if (dialErr) co_return Result{nullptr, dialErr};
  co_return Result{wstransport::WsTransport::NewWsTransport(std::move(connection.ws)), {}};
}

}  // namespace devserver
