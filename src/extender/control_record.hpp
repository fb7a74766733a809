#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "extenderutil/transport.hpp"
#include "secsh/marshal.hpp"
#include "textfmt/textfmt.hpp"

namespace extender {

// Encodes `record` and sends it as one control frame. Callers pass a named record: GCC 12
// mishandles temporaries that live across a co_await. `failed` starts both error texts
// ("Failed to" or "failed to"), `what` names the record in them.
template <class Record>
boost::asio::awaitable<errors::Error> sendControlRecord(extenderutil::ExtenderTransport& trans, std::uint8_t number,
                                                        const Record& record, std::string_view failed,
                                                        std::string_view what) {
  auto [payload, err] = secsh::Marshal(record);
  if (err) co_return textfmt::Errorf("%s encode %s: %v", failed, what, err);
  if (auto writeErr = co_await trans.WriteControlMessage(number, payload)) {
    co_return textfmt::Errorf("%s send %s: %v", failed, what, writeErr);
  }
  co_return errors::Error{};
}

// Reads the reply that must come next: frame `number`, no longer than a registration reply may be.
// `what` names it in the error texts.
boost::asio::awaitable<errors::Result<std::vector<std::uint8_t>>> receiveReplyPayload(
    extenderutil::ExtenderTransport& trans, std::uint8_t number, std::string_view what);

}  // namespace extender
