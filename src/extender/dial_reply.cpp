#include "extender/dial_reply.hpp"

#include "extender/client.hpp"
#include "extender/control_record.hpp"
#include "extender_protocol/messages.hpp"

namespace extender {

namespace proto = extender_protocol;

boost::asio::awaitable<errors::Error> sendDialStatus(Client& client, std::string id, std::string status) {
  co_return co_await sendControlRecord(client.ControlTransport(), proto::MSG_DIAL_REPLY,
                                       proto::DialReply{proto::DialVersion, std::move(id), std::move(status)},
                                       "Failed to", "dial reply");
}

boost::asio::awaitable<errors::Error> sendCarrierDialStatus(Client& client, std::string id, std::string status) {
  co_return co_await sendControlRecord(client.ControlTransport(), proto::MSG_CARRIER_DIAL_REPLY,
                                       proto::CarrierDialReply{proto::CarrierDialVersion, std::move(id), std::move(status),
                                                               client.Params().CarrierFileTransferEnabled},
                                       "failed to", "dial reply");
}

}  // namespace extender
