#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "extender_protocol/relay.hpp"

namespace extender {

class Client;
class clientTargetConnection;

// The largest message that a data connection takes from the server. The agent itself sends at
// most 64 KiB at once, so this is generous; it bounds what a relay holds while its target drains.
inline constexpr std::size_t kMaxDataMessageBytes = 1 << 20;

// Checks the target, connects to it (TCP), opens and registers the data connection, answers
// the dial and starts the relay. Every failure is answered with a DialReply carrying its text;
// the record comes back only on success. Runs on the strand that the relay will use.
boost::asio::awaitable<std::shared_ptr<clientTargetConnection>> continueProcessDialRequest(
    std::shared_ptr<Client> client, extender_protocol::DialRequest request, bool carrier);

boost::asio::awaitable<void> processDialRequest(std::shared_ptr<Client> client, extender_protocol::DialRequest request);

// The data connection's URL: the base URL, a slash and the ID escaped as one path segment.
std::string DataConnectionURL(std::string_view baseURL, std::string_view id);

}  // namespace extender
