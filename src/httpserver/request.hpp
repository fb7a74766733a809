#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "net/http_target.hpp"

namespace httpserver {

// A request as received, its body read whole.
struct Request {
  std::string Method;
  // Path and query as the client wrote them.
  std::string Target;
  // "HTTP/1.1" or "HTTP/2.0".
  std::string Proto;
  // The Host header, or the authority of an HTTP/2 request.
  std::string Host;
  // In the order received, Host not included.
  std::vector<net::HttpHeader> Headers;
  std::string Body;
  // Why the body is not whole; Body then holds what was read.
  errors::Error BodyErr;
  std::string RemoteAddr;

  // The target without its query.
  std::string_view Path() const;
};

struct Response {
  unsigned Status = 200;
  // Connection-level fields (Connection, Transfer-Encoding, ...) and Content-Length are left out
  // when it is written: the server frames the body itself.
  std::vector<net::HttpHeader> Headers;
  std::string Body;
  // The connection takes no further request after this answer.
  bool Close = false;
};

// Run for each request; cancelled (terminal) when the client gives up its HTTP/2 stream, or the
// connection is closed, before the answer is in.
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// How long a connection may stay open without a request under way: for an HTTP/1.1 connection
// kept alive between requests, for an HTTP/2 one while no stream is open.
inline constexpr std::chrono::seconds kIdleTimeout{120};

struct Limits {
  // For the TLS handshake and for the first request's head, waiting for it included; for the
  // head of each later one once its first bytes are in.
  std::chrono::milliseconds headerTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idleTimeout{kIdleTimeout};
  // For the rest of a request, and for writing each answer.
  std::chrono::milliseconds bodyTimeout{std::chrono::seconds(60)};
  std::size_t headerBytes = 1u << 20;
  std::size_t bodyBytes = 1u << 20;
  // Heads, bodies and answers held in memory, for one HTTP/2 connection and for the whole
  // server. Past them an HTTP/2 client gets no more window for its bodies and new streams are
  // refused with 503, until held bytes are let go; each connection may have sent up to its
  // window (64 KiB) beyond. A connection's budget holds at least one whole request.
  std::size_t connectionBytes = 8u << 20;
  std::size_t serverBytes = 64u << 20;
  // Connections served at once. Past it, a few more are told 503 and the rest are closed at once.
  std::size_t maxConnections = 512;
  // After a shutdown, connections still open this long later are closed, requests under way or not.
  std::chrono::milliseconds shutdownGrace{std::chrono::seconds(30)};
};

// The longest name or value of a header field that a request may have: Beast's fields, which
// also carry the requests that a handler sends on, hold none longer. Past it the answer is 431.
inline constexpr std::size_t kFieldBytes = 65533;

// The body error of a request whose body is over the limit.
const errors::Error& ErrBodyTooLarge();

// Whether the server writes a header field of an answer: not the connection's own fields.
bool IsEndToEndField(std::string_view name);

}  // namespace httpserver
