/*
 * Builds each dial answer record with its protocol version and sends it as one control frame on
 * the client's control transport.
 */
#include "extender/dial_reply.hpp"

#include "extender/client.hpp"
#include "extender/control_record.hpp"
#include "extender_protocol/messages.hpp"

namespace extender {

namespace proto = extender_protocol;

boost::asio::awaitable<errors::Error> sendDialStatus(Client& client, std::string id, std::string status) {
  proto::DialReply reply{proto::DialVersion, std::move(id), std::move(status)};
  co_return co_await sendControlRecord(client.ControlTransport(), proto::MSG_DIAL_REPLY, reply, "Failed to",
                                       "dial reply");
}

boost::asio::awaitable<errors::Error> sendCarrierDialStatus(Client& client, std::string id, std::string status) {
  // The carrier reply also tells the server whether carrier file transfer is enabled, as set in
  // the client parameters.
  proto::CarrierDialReply reply{proto::CarrierDialVersion, std::move(id), std::move(status),
                                client.Params().CarrierFileTransferEnabled};
  // The lower-case "failed to" makes this path's error texts differ from DialReply's only in that
  // word's case.
  co_return co_await sendControlRecord(client.ControlTransport(), proto::MSG_CARRIER_DIAL_REPLY, reply, "failed to",
                                       "dial reply");
}

}  // namespace extender
