/*
 * Reads the one control frame expected as a reply and checks its number and size before handing
 * back the payload; each failure becomes an error text naming `what`.
 */
#include "extender/control_record.hpp"

#include "extender/registration.hpp"
#include "extender_protocol/message_numbers.hpp"
#include "logging/logging.hpp"

namespace extender {

boost::asio::awaitable<errors::Result<std::vector<std::uint8_t>>> receiveReplyPayload(
    extenderutil::ExtenderTransport& trans, std::uint8_t number, std::string_view what) {
  using Result = errors::Result<std::vector<std::uint8_t>>;
  auto [received, payload, err] = co_await trans.ReadControlMessage();
  if (err) co_return Result{{}, textfmt::Errorf("Failed to receive %s: %v", what, err)};
  // Any other frame is an error, not skipped: that frame has been consumed and is lost, and its
  // name only reaches the debug log.
  if (received != number) {
    logging::Debugf("Received unexpected message '%s' while waiting for %s", extender_protocol::MessageName(received),
                    what);
    co_return Result{{}, textfmt::Errorf("Received unexpected message while waiting for %s", what)};
  }
  // The cap is the registration reply limit whatever reply is awaited; a payload exactly at the
  // limit passes.
  if (payload.size() > kMaxRegistrationReplyBytes) {
    logging::Debugf("Too long reply (%d bytes)", payload.size());
    co_return Result{{}, textfmt::Errorf("Too long %s", what)};
  }
  co_return Result{std::move(payload), {}};
}

}  // namespace extender
