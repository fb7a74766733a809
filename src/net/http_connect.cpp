/*
 * Opens an HTTP CONNECT tunnel over a socket that is already connected to the proxy. It writes the
 * CONNECT request, with proxy credentials when there are any, reads only the response head, and
 * accepts only status 200 with nothing buffered after it. Each failure comes back as an error
 * naming the proxy, and the socket is left for the caller to close.
 */
#include "net/http_connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <string>

#include "textfmt/textfmt.hpp"

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<errors::Error> ProxyConnect(asio::ip::tcp::socket& socket, const HttpProxy& proxy,
                                            std::string_view hostPort) {
  // CONNECT takes the authority form, so hostPort serves as both the request target and the Host
  // value.
  std::string request = textfmt::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", hostPort, hostPort);
  // The authorization string is sent verbatim as the header value.
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  auto [writeErr, written] = co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  if (writeErr) co_return textfmt::Errorf("cannot send CONNECT to proxy %s: %s", proxy.Address(), writeErr.message());

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // A successful answer to CONNECT has no body whatever its headers say.
  parser.skip(true);
  // async_read_header may read bytes past the head into `buffer`, which is checked below.
  auto [readErr, read] = co_await http::async_read_header(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (readErr) {
    co_return textfmt::Errorf("no answer from proxy %s to CONNECT: %s", proxy.Address(), readErr.message());
  }
  const auto& response = parser.get();
  // Any status other than 200, another 2xx included, counts as a refusal.
  if (response.result_int() != 200) {
    co_return textfmt::Errorf("proxy %s refused CONNECT to %s: %d %s", proxy.Address(), hostPort,
                              response.result_int(), std::string(response.reason()));
  }
  // Bytes read past the head sit in this local buffer and would be lost to the caller's later
  // reads of the socket, so they fail the tunnel.
  if (buffer.size() != 0) co_return textfmt::Errorf("proxy %s sent data before the tunnel was used", proxy.Address());
  co_return errors::Error();
}

}  // namespace net
