#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace heaptrim {

// Asio's reactor makes one small state object for each descriptor registered at once and keeps
// it for ever, for reuse. Made during a burst of relays, those objects lie scattered through the
// burst's memory and pin its pages after it has closed, so the heap trim cannot give them back
// (80 MiB kept after a burst of 10,000 relays). Making `count` of them together at start keeps
// them in a few pages that later bursts reuse. Opens one descriptor for the while, no socket.
void ReserveDescriptorStates(boost::asio::io_context& io, std::size_t count);

// How many to reserve for an agent allowed `maxRelays` relays: two descriptors each (target and
// data connection), at most kMaxReservedDescriptorStates (176 bytes each, 3.4 MiB in all).
inline constexpr std::size_t kMaxReservedDescriptorStates = 20000;
std::size_t DescriptorStatesFor(std::size_t maxRelays);

}  // namespace heaptrim
