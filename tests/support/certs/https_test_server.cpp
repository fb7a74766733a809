#include "https_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <strings.h>

namespace testca {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<void> Answer(Stream& stream, std::function<std::pair<Handler, bool>(const std::string&)> find) {
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> req;
  auto [readErr, n] = co_await http::async_read(stream, buffer, req, kTuple);
  if (readErr) co_return;
  TestRequest request{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  std::string path = request.target.substr(0, request.target.find('?'));
  auto [handler, found] = find(path);
  TestResponse answer = found ? handler(request) : TestResponse{404, {}, "not found\n"};
  if (answer.hang) {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(kTuple);
    co_return;
  }
  http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.body() = answer.body;
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, kTuple);
}

}  // namespace

std::string TestRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

HttpsTestServer::HttpsTestServer(std::string certPEM, std::string keyPEM)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  if (!certPEM.empty()) {
    tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls_->use_certificate_chain(asio::buffer(certPEM));
    tls_->use_private_key(asio::buffer(keyPEM), asio::ssl::context::pem);
  }
  Accept();
  thread_ = std::thread([this] { io_.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  io_.stop();
  thread_.join();
}

void HttpsTestServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(m_);
  handlers_[path] = std::move(handler);
}

void HttpsTestServer::Serve(const std::string& path, TestResponse response) {
  Handle(path, [response](const TestRequest&) { return response; });
}

std::string HttpsTestServer::URL(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsTestServer::NamedURL(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

int HttpsTestServer::Hits(const std::string& path) const {
  std::lock_guard lock(m_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::pair<Handler, bool> HttpsTestServer::Find(const std::string& path) {
  std::lock_guard lock(m_);
  ++hits_[path];
  auto it = handlers_.find(path);
  if (it == handlers_.end()) return {nullptr, false};
  return {it->second, true};
}

void HttpsTestServer::Accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    Serve(std::move(socket));
    Accept();
  });
}

void HttpsTestServer::Serve(tcp::socket socket) {
  auto find = [this](const std::string& path) { return Find(path); };
  if (!tls_) {
    asio::co_spawn(
        io_,
        [s = std::move(socket), find]() mutable -> asio::awaitable<void> { co_await Answer(s, find); },
        asio::detached);
    return;
  }
  asio::co_spawn(
      io_,
      [s = asio::ssl::stream<tcp::socket>(std::move(socket), *tls_), find]() mutable -> asio::awaitable<void> {
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        co_await Answer(s, find);
        co_await s.async_shutdown(kTuple);
      },
      asio::detached);
}

}  // namespace testca
