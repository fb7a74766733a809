/*
 * Runs a loopback HTTP CONNECT proxy for tests on its own thread and io_context. Accept hands each
 * client to Serve, which reads one request head, records its request line and Proxy-Authorization
 * under the mutex, and picks an answer. It answers with the status set by Refuse, a 405, a 400 or
 * a 502, or it dials the target with Dial and then answers 200. After a 200, two Pipe coroutines
 * copy bytes each way until either side fails. The getters return copies taken under the same
 * mutex, so the test thread can read them while the proxy thread serves.
 */
#include "support/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <memory>

namespace devserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Both sockets are shared with the opposite-direction Pipe. On end of stream or any error it
// closes both, which also aborts the other Pipe's pending read so that it ends too.
asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::vector<char> buffer(16384);
  while (true) {
    auto [readErr, n] = co_await from->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (readErr) break;
    auto [writeErr, written] =
        co_await asio::async_write(*to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
    if (writeErr) break;
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// Returns the write error, so the caller can tell whether the client got the head.
asio::awaitable<boost::system::error_code> Answer(tcp::socket& client, const std::string& status) {
  // A tunnel's answer has no body, a refusal an empty one.
  bool tunnel = status.starts_with("200");
  std::string head = "HTTP/1.1 " + status + (tunnel ? "\r\n\r\n" : "\r\nContent-Length: 0\r\n\r\n");
  auto [ec, written] = co_await asio::async_write(client, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Resolves the host, then tries each resolved endpoint in turn; nullptr when resolving or every
// connect fails.
asio::awaitable<std::shared_ptr<tcp::socket>> Dial(std::string host, std::string port) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolveErr, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (resolveErr) co_return nullptr;
  auto socket = std::make_shared<tcp::socket>(executor);
  auto [connectErr, endpoint] = co_await asio::async_connect(*socket, endpoints, asio::as_tuple(asio::use_awaitable));
  co_return connectErr ? nullptr : socket;
}

}  // namespace

// Binding to port 0 lets the system pick a free port, which is read back before any client can
// connect.
ConnectProxy::ConnectProxy() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::thread([this] {
    // The work guard keeps run() from returning while no operation is pending.
    auto guard = asio::make_work_guard(io_);
    io_.run();
  });
}

// Stops the loop from this thread, then waits for run() to return; coroutines still suspended are
// not resumed.
ConnectProxy::~ConnectProxy() {
  io_.stop();
  thread_.join();
}

void ConnectProxy::Refuse(std::string status) {
  std::lock_guard lock(m_);
  refusal_ = std::move(status);
}

std::string ConnectProxy::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> ConnectProxy::RequestLines() const {
  std::lock_guard lock(m_);
  return lines_;
}

std::vector<std::string> ConnectProxy::Authorizations() const {
  std::lock_guard lock(m_);
  return authorizations_;
}

asio::awaitable<void> ConnectProxy::Accept() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(io_, Serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ConnectProxy::Serve(tcp::socket client) {
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [readErr, n] = co_await http::async_read_header(client, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (readErr) co_return;
  const auto& request = parser.get();
  std::string target(request.target());
  std::string refusal;
  {
    std::lock_guard lock(m_);
    // The version is always written as HTTP/1.1, whatever the client sent.
    lines_.push_back(std::string(request.method_string()) + " " + target + " HTTP/1.1");
    authorizations_.emplace_back(request[http::field::proxy_authorization]);
    refusal = refusal_;
  }
  // A method other than CONNECT is refused with 405 even when Refuse set another status.
  if (request.method() != http::verb::connect) refusal = "405 Method Not Allowed";
  // The last colon splits off the port, so for "[::1]:443" host is "[::1]" and port "443"; the
  // brackets are stripped below.
  std::size_t colon = target.rfind(':');
  if (refusal.empty() && colon == std::string::npos) refusal = "400 Bad Request";
  if (!refusal.empty()) {
    co_await Answer(client, refusal);
    co_return;
  }
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto upstream = co_await Dial(host, port);
  if (!upstream) {
    co_await Answer(client, "502 Bad Gateway");
    co_return;
  }
  // If the 200 cannot be written, upstream is dropped here and the tunnel never starts.
  if (co_await Answer(client, "200 Connection established")) co_return;
  // Shared ownership keeps both sockets open after Serve returns, for as long as either Pipe runs.
  auto downstream = std::make_shared<tcp::socket>(std::move(client));
  asio::co_spawn(io_, Pipe(upstream, downstream), asio::detached);
  asio::co_spawn(io_, Pipe(downstream, upstream), asio::detached);
}

}  // namespace devserver
