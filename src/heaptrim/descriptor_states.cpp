#include "heaptrim/descriptor_states.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <vector>

namespace heaptrim {

void ReserveDescriptorStates(boost::asio::io_context& io, std::size_t count) {
  // epoll refuses /dev/null, which Asio accepts without a registration, so one descriptor can
  // stand for all of them.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // All objects first, then all states, so that the states lie next to each other.
  std::vector<boost::asio::posix::stream_descriptor> held;
  held.reserve(count);
  for (std::size_t i = 0; i < count; ++i) held.emplace_back(io);
  boost::system::error_code ec;
  std::size_t assigned = 0;
  for (; assigned < count; ++assigned) {
    held[assigned].assign(fd, ec);
    if (ec) break;
  }
  // Released, not closed: their states go back to the reactor's free list, the descriptor stays.
  for (std::size_t i = 0; i < assigned; ++i) held[i].release();
  ::close(fd);
}

std::size_t DescriptorStatesFor(std::size_t maxRelays) {
  return 2 * std::min(maxRelays, kMaxReservedDescriptorStates / 2);
}

}  // namespace heaptrim
