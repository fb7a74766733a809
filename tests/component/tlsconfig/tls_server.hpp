/*
 * Runs a single TLS server handshake on a background thread, on a loopback port picked by the
 * kernel, so that a test can connect once and see whether its client side trusts the server.
 */
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <string>
#include <thread>

namespace tlstest {

// A loopback TLS server that answers exactly one handshake; the client must connect once.
class OneHandshakeServer {
 public:
  // Port 0 lets the kernel pick a free port; the acceptor listens as soon as it is built, so a
  // client can connect right after construction.
  OneHandshakeServer(const std::string& certificate, const std::string& key)
      : context_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain_file(certificate);
    context_.use_private_key_file(key, boost::asio::ssl::context::pem);
    thread_ = std::thread([this] {
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io_, context_);
      boost::system::error_code ec;
      acceptor_.accept(stream.next_layer(), ec);
      if (!ec) stream.handshake(boost::asio::ssl::stream_base::server, ec);
    });
  }
  // The join blocks until a client has connected, so every server needs exactly one connection.
  ~OneHandshakeServer() { thread_.join(); }

  unsigned short Port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  boost::asio::ssl::context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Declared last, so the thread starts only after io_, context_ and acceptor_ are built.
  std::thread thread_;
};

}  // namespace tlstest
