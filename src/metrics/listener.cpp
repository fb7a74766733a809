#include "metrics/listener.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

#include "logging/logging.hpp"
#include "metrics/routes.hpp"
#include "net/endpoint_text.hpp"
#include "textfmt/textfmt.hpp"

namespace metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 1 << 20;

struct ListenerState {
  ListenerState(const asio::any_io_executor& executor, const Registry& registry, ListenerLimits limits)
      : executor(executor), acceptor(asio::make_strand(executor)), registry(registry), limits(limits) {}
  const asio::any_io_executor executor;
  tcp::acceptor acceptor;
  const Registry& registry;
  const ListenerLimits limits;
  std::atomic<std::size_t> connections{0};
};

// What a request that could not be read gets, before the connection closes.
Answer UnreadableRequest(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return {431, "text/plain; charset=utf-8", "request header too large\n", {}};
  return {400, "text/plain; charset=utf-8", textfmt::Sprintf("bad request: %s\n", ec.message()), {}};
}

asio::awaitable<void> ServeMetricsClient(std::shared_ptr<ListenerState> state, tcp::socket socket) {
  struct Counted {
    std::atomic<std::size_t>& n;
    ~Counted() { n.fetch_sub(1); }
  } counted{state->connections};
  beast::tcp_stream stream(std::move(socket));
  // Twice the head's limit, so that the parser's own limit is what a long head meets.
  beast::flat_buffer buffer(2 * state->limits.headerBytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(state->limits.headerBytes));
  stream.expires_after(state->limits.headerTimeout);
  auto [readErr, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // A client that sent nothing, went away or stalled gets no answer.
  if (readErr == beast::error::timeout || readErr == http::error::end_of_stream || readErr == asio::error::eof ||
      readErr == asio::error::connection_reset) {
    co_return;
  }
  Answer answer;
  bool head = false;
  unsigned version = 11;
  if (readErr) {
    answer = UnreadableRequest(readErr);
  } else {
    const auto& request = parser.get();
    head = request.method() == http::verb::head;
    version = request.version();
    answer = Route(request.method_string(), request.target(), state->registry);
  }
  http::response<http::string_body> response(static_cast<http::status>(answer.status), version);
  response.set(http::field::content_type, answer.contentType);
  if (!answer.allow.empty()) response.set(http::field::allow, answer.allow);
  response.keep_alive(false);
  response.content_length(answer.body.size());
  if (!head) response.body() = std::move(answer.body);
  stream.expires_after(state->limits.headerTimeout);
  auto [writeErr, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  if (writeErr) co_return;
  // Closing with unread bytes (the rest of a refused request) would reset the connection and
  // could take the answer with it: what the client still sends is read and dropped for a while.
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 4096> discard;
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    dropped += got;
  }
}

asio::awaitable<void> AcceptMetricsClients(std::shared_ptr<ListenerState> state) {
  for (;;) {
    // Each connection on a strand of its own, which its stream's timer shares.
    auto [ec, socket] =
        co_await state->acceptor.async_accept(asio::make_strand(state->executor), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, most likely: the relays come first, so the listener waits a while.
      logging::Errorf("Metrics listener: accept failed: %s", ec.message());
      asio::steady_timer pause(state->acceptor.get_executor(), std::chrono::seconds(1));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (state->connections.fetch_add(1) >= state->limits.connections) {
      state->connections.fetch_sub(1);
      continue;  // the socket closes as it goes out of scope
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand, ServeMetricsClient(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

errors::Result<tcp::endpoint> StartListener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint,
                                            const Registry& registry, ListenerLimits limits) {
  auto state = std::make_shared<ListenerState>(executor, registry, limits);
  auto& acceptor = state->acceptor;
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return textfmt::Errorf("listen on %s: %s", net::EndpointText(endpoint), ec.message());
  asio::co_spawn(acceptor.get_executor(), AcceptMetricsClients(state), asio::detached);
  return bound;
}

}  // namespace metrics
