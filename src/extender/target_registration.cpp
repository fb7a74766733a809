#include "extender/client.hpp"
#include "extender/registration.hpp"
#include "extender/target_connection.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "secsh/marshal.hpp"
#include "secsh/unmarshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

namespace proto = extender_protocol;

boost::asio::awaitable<errors::Error> clientTargetConnection::sendRegistration() {
  const ClientParameters& p = client->Params();
  auto [payload, err] = secsh::Marshal(proto::TargetRegistrationRequest{proto::DialVersion, p.ClientID, p.ClientSecret});
  if (err) co_return textfmt::Errorf("Failed to encode target registration request: %v", err);
  if (auto writeErr = co_await serverTrans->WriteControlMessage(proto::MSG_TARGET_REGISTER, payload)) {
    co_return textfmt::Errorf("Failed to send target registration request: %v", writeErr);
  }
  co_return errors::Error{};
}

boost::asio::awaitable<errors::Error> clientTargetConnection::receiveRegistrationReply() {
  auto [number, payload, err] = co_await serverTrans->ReadControlMessage();
  if (err) co_return textfmt::Errorf("Failed to receive target registration reply: %v", err);
  if (number != proto::MSG_TARGET_REGISTER_REPLY) {
    logging::Debugf("Received unexpected message '%s' while waiting for target registration reply",
                    proto::MessageName(number));
    co_return errors::New("Received unexpected message while waiting for target registration reply");
  }
  if (payload.size() > kMaxRegistrationReplyBytes) {
    logging::Debugf("Too long reply (%d bytes)", payload.size());
    co_return errors::New("Too long target registration reply");
  }
  proto::TargetRegistrationReply reply;
  if (auto decodeErr = secsh::Unmarshal(payload, reply)) {
    auto failed = textfmt::Errorf("Failed to decode target registration reply: %v", decodeErr);
    logging::Debugf(failed.Message());
    co_return failed;
  }
  if (reply.Version != proto::DialVersion) {
    co_return textfmt::Errorf("Failed to decode target registration reply: unsupported protocol version %d",
                              reply.Version);
  }
  if (!reply.Success) {
    logging::Debugf("Target registration failed: %s", textfmt::Clip(reply.Message));
    co_return errors::New(reply.Message);
  }
  co_return errors::Error{};
}

}  // namespace extender
