#include "extender/dial_reply.hpp"

#include "extender/client.hpp"
#include "extender_protocol/messages.hpp"
#include "secsh/marshal.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

namespace proto = extender_protocol;

boost::asio::awaitable<errors::Error> sendDialStatus(Client& client, std::string id, std::string status) {
  auto [payload, err] = secsh::Marshal(proto::DialReply{proto::DialVersion, std::move(id), std::move(status)});
  if (err) co_return textfmt::Errorf("Failed to encode dial reply: %v", err);
  if (auto writeErr = co_await client.ControlTransport().WriteControlMessage(proto::MSG_DIAL_REPLY, payload)) {
    co_return textfmt::Errorf("Failed to send dial reply: %v", writeErr);
  }
  co_return errors::Error{};
}

boost::asio::awaitable<errors::Error> sendCarrierDialStatus(Client& client, std::string id, std::string status) {
  auto [payload, err] = secsh::Marshal(proto::CarrierDialReply{proto::CarrierDialVersion, std::move(id), std::move(status),
                                                               client.Params().CarrierFileTransferEnabled});
  if (err) co_return textfmt::Errorf("failed to encode dial reply: %v", err);
  if (auto writeErr = co_await client.ControlTransport().WriteControlMessage(proto::MSG_CARRIER_DIAL_REPLY, payload)) {
    co_return textfmt::Errorf("failed to send dial reply: %v", writeErr);
  }
  co_return errors::Error{};
}

}  // namespace extender
