#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "errors/error.hpp"
#include "httpserver/byte_budget.hpp"
#include "httpserver/connection.hpp"
#include "httpserver/request.hpp"

namespace httpserver {

// Serves HTTPS with `handler`: HTTP/2 when the client offers "h2" in ALPN, HTTP/1.1 otherwise.
// The TLS context must select the protocol (see SelectAlpn).
class Server : public std::enable_shared_from_this<Server> {
 public:
  // `strand` is the executor of the acceptor that Serve is given; Serve runs there.
  Server(boost::asio::any_io_executor strand, Handler handler, std::shared_ptr<SSL_CTX> tls, Limits limits = {});

  // Accepts connections until Shutdown, then waits until the open ones have closed, or closes
  // those still open after the grace. Gives ErrServerClosed after a shutdown, or the error that
  // stopped it.
  boost::asio::awaitable<errors::Error> Serve(boost::asio::ip::tcp::acceptor acceptor);

  // Stops accepting; idle connections close, requests under way finish first. Any thread; safe
  // to repeat.
  void Shutdown();

  static const errors::Error& ErrServerClosed();

 private:
  // `refuse`: over the cap, the connection's requests are answered 503 and it closes.
  static boost::asio::awaitable<void> RunConnection(std::shared_ptr<Server> self, boost::asio::ip::tcp::socket socket,
                                                    bool refuse);
  bool Track(const std::shared_ptr<Connection>& connection);
  void CloseAll();
  void Untrack(const Connection* connection);

  boost::asio::any_io_executor strand_;
  Handler handler_;
  std::shared_ptr<SSL_CTX> tls_;
  const Limits limits_;
  const std::shared_ptr<ByteBudget> budget_;
  // Accepted and not yet closed, handshakes included.
  std::atomic<std::size_t> connections_{0};
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;  // while Serve accepts; on the strand
  std::atomic<bool> shutdown_{false};
  std::mutex m_;
  std::map<const Connection*, std::shared_ptr<Connection>> open_;  // guarded by m_
  bool draining_ = false;                                          // guarded by m_
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> drained_;
};

// An ALPN selection callback for SSL_CTX_set_alpn_select_cb: "h2" before "http/1.1".
int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
               unsigned int offeredLength, void* arg);

}  // namespace httpserver
