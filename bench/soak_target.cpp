/*
 * Runs a loopback TCP echo target on its own thread and io_context. Accept spawns one
 * EchoUntilMark coroutine per connection, and each coroutine echoes until a mark, an error or
 * shutdown.
 */
#include "soak_target.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::awaitable<void> EchoUntilMark(tcp::socket socket) {
  std::array<char, 4096> buffer;
  while (true) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // Marks are checked only at the first byte of each read, so a mark later in a read is echoed.
    // Returning destroys the socket, which closes it normally.
    if (ec || buffer[0] == SoakTarget::kCloseMark) co_return;
    if (buffer[0] == SoakTarget::kResetMark) {
      // No lingering: closing sends a reset instead of the end of the stream.
      boost::system::error_code ignored;
      // Lingering on with a zero timeout makes the close send a reset.
      socket.set_option(tcp::socket::linger(true, 0), ignored);
      co_return;
    }
    auto [writeEc, written] =
        co_await asio::async_write(socket, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (writeEc) co_return;
  }
}

}  // namespace

SoakTarget::SoakTarget() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Spawning before the thread starts gives run() pending work; with none, run() would return at
  // once.
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

SoakTarget::~SoakTarget() {
  // Stopping abandons any pending accept and echo coroutines before the thread is joined.
  io_.stop();
  thread_.join();
}

std::string SoakTarget::Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

asio::awaitable<void> SoakTarget::Accept() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, EchoUntilMark(std::move(socket)), asio::detached);
  }
}
