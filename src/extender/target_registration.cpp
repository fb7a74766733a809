/*
 * Runs target registration on a relay's data connection. sendRegistration writes
 * MSG_TARGET_REGISTER with DialVersion and the client's ID and secret. receiveRegistrationReply
 * takes the MSG_TARGET_REGISTER_REPLY and turns a decode failure, a different protocol version or
 * a refusal into an error.
 */
#include "extender/client.hpp"
#include "extender/control_record.hpp"
#include "extender/target_connection.hpp"
#include "extender_protocol/messages.hpp"
#include "logging/logging.hpp"
#include "secsh/unmarshal.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

namespace proto = extender_protocol;

boost::asio::awaitable<errors::Error> clientTargetConnection::sendRegistration() {
  const ClientParameters& p = client->Params();
  proto::TargetRegistrationRequest request{proto::DialVersion, p.ClientID, p.ClientSecret};
  co_return co_await sendControlRecord(*serverTrans, proto::MSG_TARGET_REGISTER, request, "Failed to",
                                       "target registration request");
}

boost::asio::awaitable<errors::Error> clientTargetConnection::receiveRegistrationReply() {
  auto [payload, err] =
      co_await receiveReplyPayload(*serverTrans, proto::MSG_TARGET_REGISTER_REPLY, "target registration reply");
  if (err) co_return err;
  proto::TargetRegistrationReply reply;
  if (auto decodeErr = secsh::Unmarshal(payload, reply)) {
    // Unlike control registration, the decoder's detail goes into the returned error as well as
    // into the debug log.
    auto failed = textfmt::Errorf("Failed to decode target registration reply: %v", decodeErr);
    logging::Debugf(failed.Message());
    co_return failed;
  }
  // A version mismatch is returned without being logged.
  if (reply.Version != proto::DialVersion) {
    co_return textfmt::Errorf("Failed to decode target registration reply: unsupported protocol version %d",
                              reply.Version);
  }
  if (!reply.Success) {
    // The server's message is clipped before it is logged and before it becomes the error.
    std::string message = textfmt::Clip(reply.Message);
    logging::Debugf("Target registration failed: %s", message);
    co_return errors::New(message);
  }
  co_return errors::Error{};
}

}  // namespace extender
