/*
 * Accepts TLS connections, caps how many run at once, and gives each one an HTTP/2 or HTTP/1.1
 * connection chosen by ALPN. Serve runs the accept loop; each socket gets a strand of its own and
 * a RunConnection coroutine. That coroutine does the handshake under headerTimeout, builds the
 * connection, tracks it in open_ while it serves, and untracks it when it ends. Shutdown, from any
 * thread, closes the acceptor on the strand and asks each tracked connection to begin shutting
 * down on its own executor. Serve then waits for drained_, which Untrack signals when the last
 * tracked connection leaves, or calls CloseAll when the grace runs out.
 */
#include "httpserver/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

#include "httpserver/handler_call.hpp"
#include "logging/logging.hpp"
#include "net/endpoint_text.hpp"
#include "net/strand.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kAsTupleServer = asio::as_tuple(asio::use_awaitable);

using namespace asio::experimental::awaitable_operators;

// Connections over the cap that are answered 503 rather than closed unanswered.
constexpr std::size_t kRefusedAtOnce = 32;

// This is the handler for connections over the cap. Each request gets a 503 with Retry-After 1,
// and Close ends the connection after it.
asio::awaitable<Response> RefuseAll(Request) {
  auto answer = PlainAnswer(503, "too many connections: try again later\n");
  answer.Headers.push_back({"Retry-After", "1"});
  answer.Close = true;
  co_return answer;
}

// Length-prefixed, as ALPN writes them.
constexpr unsigned char kServerProtocols[] = "\x02h2\x08http/1.1";

}  // namespace

// SSL_select_next_proto takes the server's list in order and picks the first entry the client
// offered. The size minus 1 leaves out the literal's trailing NUL. NOACK lets the handshake go on
// without ALPN, and the connection then gets HTTP/1.1.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
               unsigned int offeredLength, void*) {
  unsigned char* selected = nullptr;
  int found = SSL_select_next_proto(&selected, outLength, kServerProtocols, sizeof kServerProtocols - 1, offered,
                                    offeredLength);
  if (found != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

const errors::Error& Server::ErrServerClosed() {
  static const errors::Error err = errors::New("http: Server closed");
  return err;
}

// drained_ holds one message, so Untrack's try_send succeeds even before Serve is waiting on it.
Server::Server(asio::any_io_executor strand, Handler handler, std::shared_ptr<SSL_CTX> tls, Limits limits)
    : strand_(strand),
      handler_(std::move(handler)),
      tls_(std::move(tls)),
      limits_(limits),
      budget_(std::make_shared<ByteBudget>(limits.serverBytes)),
      drained_(strand, 1) {}

asio::awaitable<errors::Error> Server::Serve(tcp::acceptor acceptor) {
  // This points at Serve's own parameter and is reset before Serve returns. Shutdown reaches it
  // only on the strand.
  acceptor_ = &acceptor;
  auto executor = acceptor.get_executor();
  while (!shutdown_) {
    // Each connection on a strand of its own.
    auto [ec, socket] = co_await acceptor.async_accept(net::NewStrand(executor), kAsTupleServer);
    // A socket accepted just as a shutdown began is dropped here, closing it unanswered.
    if (shutdown_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      // Out of descriptors, most likely: the relays come first, so the listener waits a while.
      logging::Errorf("HTTPS listener: accept failed: %s", ec.message());
      asio::steady_timer pause(executor, std::chrono::seconds(1));
      co_await pause.async_wait(kAsTupleServer);
      continue;
    }
    // The count is raised before the check. For example, with maxConnections 512, connections 513
    // to 544 are answered 503 and the 545th is closed.
    std::size_t open = connections_.fetch_add(1) + 1;
    if (open > limits_.maxConnections + kRefusedAtOnce) {
      // No RunConnection runs for this socket, so its Counted cannot take the count back down.
      connections_.fetch_sub(1);
      logging::Debugf("HTTPS listener: %d connections open, one more closed unanswered", open - 1);
      continue;
    }
    auto connectionExecutor = socket.get_executor();
    bool refuse = open > limits_.maxConnections;
    asio::co_spawn(connectionExecutor, RunConnection(shared_from_this(), std::move(socket), refuse), asio::detached);
  }
  acceptor_ = nullptr;
  bool wait;
  {
    std::lock_guard lock(m_);
    // draining_ and the emptiness check share the lock. An Untrack before this point leaves open_
    // empty so Serve does not wait, and one after it sends on drained_.
    draining_ = true;
    wait = !open_.empty();
  }
  if (wait) {
    asio::steady_timer grace(executor, limits_.shutdownGrace);
    auto ended = co_await (drained_.async_receive(kAsTupleServer) || grace.async_wait(kAsTupleServer));
    // Index 1 means the grace timer finished first, so the remaining connections are closed.
    if (ended.index() == 1) CloseAll();
  }
  // If the accept loop ended with no shutdown, for example on operation_aborted, the result is an
  // empty error.
  co_return shutdown_ ? ErrServerClosed() : errors::Error();
}

void Server::Shutdown() {
  // exchange makes only the first call do anything.
  if (shutdown_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ignored;
    if (self->acceptor_) self->acceptor_->close(ignored);
  });
  // open_ is copied under the lock and the posts are made outside it. shutdown_ is already set,
  // and Track checks it under the same lock, so every connection that was tracked is in this copy.
  std::map<const Connection*, std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(m_);
    open = open_;
  }
  for (auto& [key, connection] : open) {
    asio::post(connection->Executor(), [connection] { connection->BeginShutdown(); });
  }
}

void Server::CloseAll() {
  std::map<const Connection*, std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(m_);
    open = open_;
  }
  logging::Infof("HTTPS listener: closing %d connections still open at the end of the shutdown's grace", open.size());
  for (auto& [key, connection] : open) {
    asio::post(connection->Executor(), [connection] { connection->Close(); });
  }
}

bool Server::Track(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(m_);
  // After a shutdown, no connection is added that Shutdown's copy could miss.
  if (shutdown_) return false;
  open_[connection.get()] = connection;
  return true;
}

void Server::Untrack(const Connection* connection) {
  std::lock_guard lock(m_);
  open_.erase(connection);
  // Once draining, the last connection to leave wakes Serve.
  if (draining_ && open_.empty()) drained_.try_send(boost::system::error_code());
}

asio::awaitable<void> Server::RunConnection(std::shared_ptr<Server> self, tcp::socket socket, bool refuse) {
  // Counted takes the count back down however the coroutine ends, including a failed handshake or
  // a refused Track.
  struct Counted {
    std::atomic<std::size_t>& connections;
    ~Counted() { connections.fetch_sub(1); }
  } counted{self->connections_};
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  // If the peer address cannot be read, remote is left empty.
  std::string remote = ec ? std::string() : net::EndpointText(peer);
  // Answers go out as soon as they are written, not after the client's next acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  net::SslPtr ssl(SSL_new(self->tls_.get()));
  if (!ssl) co_return;
  SSL_set_accept_state(ssl.get());
  auto stream = std::make_shared<net::TlsStream>(std::move(socket), std::move(ssl));

  // The timer aborts the stream if the handshake outlasts headerTimeout. It holds a weak pointer
  // so it does not keep the stream alive.
  asio::steady_timer limit(stream->get_executor(), self->limits_.headerTimeout);
  limit.async_wait([weak = std::weak_ptr<net::TlsStream>(stream)](boost::system::error_code waitErr) {
    if (waitErr) return;
    if (auto s = weak.lock()) s->Abort();
  });
  auto handshakeErr = co_await stream->Handshake();
  // The cancel delivers an error to the timer's handler, which then leaves the stream alone.
  limit.cancel();
  if (handshakeErr) {
    logging::Debugf("TLS handshake error from %s: %s", remote, handshakeErr.message());
    co_return;
  }

  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &protocol, &length);
  // Without ALPN the protocol is null and the length is taken as 0, so the string is empty and
  // HTTP/1.1 is used.
  bool h2 = std::string_view(reinterpret_cast<const char*>(protocol), protocol ? length : 0) == "h2";
  auto handler = refuse ? RefuseAll : self->handler_;
  auto connection = h2 ? NewHttp2Connection(stream, std::move(handler), self->limits_, remote, self->budget_)
                       : NewHttp1Connection(stream, std::move(handler), self->limits_, remote);
  // Track fails only after a shutdown has begun; the stream is then shut down without being
  // served.
  if (!self->Track(connection)) {
    stream->Shutdown();
    co_return;
  }
  // Counted out however the connection ends, or a shutdown would wait for it for ever.
  struct Untracked {
    Server& server;
    const Connection* connection;
    ~Untracked() { server.Untrack(connection); }
  } untracked{*self, connection.get()};
  co_await connection->Serve();
}

}  // namespace httpserver
