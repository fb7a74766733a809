/*
 * Builds the URL of a file transfer's data connection, dials it as a WebSocket carrying the
 * client's session cookie, and wraps the result in an extender transport with its read limit and
 * keepalive set. Errors the server must hear about go the other way: sendCarrierGenericError
 * writes them on the client's existing control transport, not on a transfer connection.
 */
#include "filetransfer/transfer_connection.hpp"

#include "extender/client.hpp"
#include "extender/control_record.hpp"
#include "extender/dial.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "wstransport/wstransport.hpp"

namespace filetransfer {

namespace proto = extender_protocol;

std::string TransferURL(std::string_view baseURL, std::string_view kind, std::string_view id,
                        std::string_view transferID) {
  // The base and kind are joined as given. The two ids go through nested DataConnectionURL calls:
  // the inner call appends `id`, and the outer call appends `transferID` to that result.
  std::string base(baseURL);
  base += '/';
  base += kind;
  return extender::DataConnectionURL(extender::DataConnectionURL(base, id), transferID);
}

boost::asio::awaitable<errors::Result<std::unique_ptr<extenderutil::ExtenderTransport>>> OpenTransferConnection(
    extender::Client& client, std::string id, std::string url, std::size_t readMax) {
  logging::Infof("Connection[%s]: connect to server %s", textfmt::Clip(id), textfmt::Clip(url));
  logging::Debugf("Connection[control]: Connecting to %s", textfmt::Clip(url));
  auto headers = client.getSessionCookieHeader();
  auto dialing = client.Dialer().DialWebSocket(url, std::move(headers));
  auto [connection, err] = co_await std::move(dialing);
  // A failed dial returns before any transport exists, so the caller has nothing to close.
  if (err) co_return err;
  auto ws = wstransport::WsTransport::NewWsTransport(std::move(connection.ws));
  // The limits are set before the transport is handed out, so the first read already uses them.
  ws->SetReadMessageMax(readMax);
  ws->SetKeepalive(client.Params().WsKeepAliveInterval);
  co_return std::make_unique<extenderutil::ExtenderTransport>(std::move(ws));
}

boost::asio::awaitable<errors::Error> sendCarrierGenericError(extender::Client& client, std::string text) {
  logging::Debugf("sendCarrierGenericError: %s", textfmt::Clip(text));
  // The protocol version goes alongside the text so the receiver can check it.
  proto::CarrierGenericError message{proto::CarrierVersion, std::move(text)};
  auto [payload, err] = secsh::Marshal(message);
  if (err) co_return textfmt::Errorf("Failed to encode Carrier error message: %v", err);
  if (auto sendErr = co_await client.ControlTransport().WriteControlMessage(proto::MSG_CARRIER_GENERIC_ERROR, payload)) {
    co_return textfmt::Errorf("Failed to send Carrier error message: %s", sendErr);
  }
  co_return errors::Error{};
}

}  // namespace filetransfer
