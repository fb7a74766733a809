/*
 * Checks that ReserveDescriptorStates on an io_context opens no file descriptor, counted through
 * /proc/self/fd, and that the context still completes a read over a local socket pair afterwards.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "heaptrim/descriptor_states.hpp"

namespace {

// Any descriptor the directory iterator holds while listing is counted alike in every call, so
// only the difference between two counts means anything.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(DescriptorStatesTest, ReservingLeavesNoDescriptorAndTheReactorServes) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);  // the reactor's own descriptors are made by now
  std::size_t before = OpenDescriptors();
  heaptrim::ReserveDescriptorStates(io, 5000);
  EXPECT_EQ(OpenDescriptors(), before);

  char in[5] = {};
  bool read = false;
  // async_read completes only after all five bytes have arrived, or on an error.
  boost::asio::async_read(b, boost::asio::buffer(in), [&](boost::system::error_code ec, std::size_t n) {
    read = !ec && n == sizeof in;
  });
  boost::asio::write(a, boost::asio::buffer("hello", 5));
  io.run();
  EXPECT_TRUE(read);
  EXPECT_EQ(std::string(in, 5), "hello");
}

}  // namespace
