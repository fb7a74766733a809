#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "httpserver/byte_budget.hpp"
#include "httpserver/request.hpp"
#include "net/tls_stream.hpp"

namespace httpserver {

// One accepted connection after its handshake. Every call runs on the stream's strand.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  // Serves requests until the client leaves, the connection fails or a shutdown lets it go.
  virtual boost::asio::awaitable<void> Serve() = 0;
  // Takes no new requests; the ones under way finish, then the connection closes.
  virtual void BeginShutdown() = 0;
  // Closes at once; handlers under way are cancelled.
  virtual void Close() = 0;
};

std::shared_ptr<Connection> NewHttp1Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits,
                                               std::string remote);
// `budget` is the server's, shared by its connections.
std::shared_ptr<Connection> NewHttp2Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits,
                                               std::string remote, std::shared_ptr<ByteBudget> budget);

}  // namespace httpserver
