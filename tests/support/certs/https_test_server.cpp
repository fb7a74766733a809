#include "https_test_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>

namespace testca {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Keeps the connection open and silent for longer than any test runs.
asio::awaitable<void> StallTestAnswer() {
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await forever.async_wait(kTuple);
}

// Answers requests on the connection for as long as the client keeps it open.
template <class Stream>
asio::awaitable<void> Answer(Stream& stream, std::function<std::pair<Handler, bool>(const std::string&)> find) {
  // The buffer lives across requests because a read may take in bytes of the next one. The parser
  // is rebuilt every round because a Beast parser handles a single message.
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::string_body> parser;
    // Fields as long as a client may forward.
    parser.header_limit(1u << 20);
    auto [readErr, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (readErr) co_return;
    auto& req = parser.get();
    TestRequest request{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
    for (const auto& f : req) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Handlers are keyed by path alone: "/crl?x=1" is looked up as "/crl".
    std::string path = request.target.substr(0, request.target.find('?'));
    auto [handler, found] = find(path);
    TestResponse answer = found ? handler(request) : TestResponse{404, {}, "not found\n"};
    if (answer.hang) {
      co_await StallTestAnswer();
      co_return;
    }
    for (unsigned code : answer.interim) {
      std::string head = "HTTP/1.1 " + std::to_string(code) + " Interim\r\nLink: </style.css>; rel=preload\r\n\r\n";
      auto [interimErr, sent] = co_await asio::async_write(stream, asio::buffer(head), kTuple);
      if (interimErr) co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    for (const auto& [name, value] : answer.headers) res.insert(name, value);
    res.body() = answer.body;
    res.keep_alive(req.keep_alive());
    // Content-Length is fixed here from the whole body. For cutBody or stallBody, a 10-byte body
    // is then announced as 10 while only 5 bytes are left to send.
    res.prepare_payload();
    // The head still announces the whole length.
    if (answer.cutBody || answer.stallBody) res.body().resize(answer.body.size() / 2);
    auto [writeErr, written] = co_await http::async_write(stream, res, kTuple);
    if (!writeErr && answer.stallBody) {
      co_await StallTestAnswer();
      co_return;
    }
    // Returning hands control back to the connection task, which for TLS shuts the stream down
    // before dropping it.
    if (writeErr || !req.keep_alive() || answer.cutBody) co_return;
  }
}

}  // namespace

std::string TestRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    // Field names compare case-insensitively and the first match wins. A missing field and an
    // empty value both give an empty string.
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return {};
}

struct HttpsTestServer::Serving {
  void Accept();
  void Serve(tcp::socket socket);
  std::pair<Handler, bool> Find(const std::string& path);

  asio::io_context io;
  std::unique_ptr<asio::ssl::context> tls;
  // Port 0 lets the system pick a free port, which the constructor reads back.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  mutable std::mutex m;
  std::map<std::string, Handler> handlers;
  std::map<std::string, int> hits;
  // Shared with the connections' tasks, which the io context may outlive the rest by.
  struct Counts {
    std::mutex m;
    int accepted = 0;
    int open = 0;
    int mostOpen = 0;
  };
  std::shared_ptr<Counts> counts = std::make_shared<Counts>();
  std::thread thread;
};

HttpsTestServer::HttpsTestServer(std::string certPEM, std::string keyPEM) : serving_(std::make_unique<Serving>()) {
  port_ = serving_->acceptor.local_endpoint().port();
  // Without a certificate, tls stays null, which selects plain HTTP in Serve and the http scheme
  // in URL and NamedURL.
  if (!certPEM.empty()) {
    serving_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    serving_->tls->use_certificate_chain(asio::buffer(certPEM));
    serving_->tls->use_private_key(asio::buffer(keyPEM), asio::ssl::context::pem);
  }
  // The accept must be armed before the thread starts, or io.run would find no work and return at
  // once.
  serving_->Accept();
  serving_->thread = std::thread([s = serving_.get()] { s->io.run(); });
}

HttpsTestServer::~HttpsTestServer() {
  // Stopping the context abandons pending accepts and connection tasks. join waits for run to
  // return before any member is destroyed.
  serving_->io.stop();
  serving_->thread.join();
}

void HttpsTestServer::Handle(const std::string& path, Handler handler) {
  std::lock_guard lock(serving_->m);
  serving_->handlers[path] = std::move(handler);
}

void HttpsTestServer::Serve(const std::string& path, TestResponse response) {
  Handle(path, [response](const TestRequest&) { return response; });
}

std::string HttpsTestServer::URL(const std::string& path) const {
  return std::string(serving_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::string HttpsTestServer::NamedURL(const std::string& path) const {
  return std::string(serving_->tls ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

int HttpsTestServer::Connections() const {
  std::lock_guard lock(serving_->counts->m);
  return serving_->counts->accepted;
}

int HttpsTestServer::MostOpenConnections() const {
  std::lock_guard lock(serving_->counts->m);
  return serving_->counts->mostOpen;
}

int HttpsTestServer::Hits(const std::string& path) const {
  std::lock_guard lock(serving_->m);
  auto it = serving_->hits.find(path);
  return it == serving_->hits.end() ? 0 : it->second;
}

std::pair<Handler, bool> HttpsTestServer::Serving::Find(const std::string& path) {
  std::lock_guard lock(m);
  // Every lookup counts as a hit, including paths that have no handler and are answered 404.
  ++hits[path];
  auto it = handlers.find(path);
  if (it == handlers.end()) return {nullptr, false};
  return {it->second, true};
}

void HttpsTestServer::Serving::Accept() {
  // An error, such as the one after the context stops, ends the loop. Otherwise each socket is
  // handed to Serve and the next accept is re-armed.
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) return;
    Serve(std::move(socket));
    Accept();
  });
}

void HttpsTestServer::Serving::Serve(tcp::socket socket) {
  // The answer's header and body go out in two writes; a peer that delays its acknowledgement
  // would otherwise hold the body for 40 ms.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto find = [this](const std::string& path) { return Find(path); };
  {
    std::lock_guard lock(counts->m);
    ++counts->accepted;
    counts->mostOpen = std::max(counts->mostOpen, ++counts->open);
  }
  // Counts the connection as closed when the task that owns it ends.
  auto closed = std::shared_ptr<void>(nullptr, [counts = counts](void*) {
    std::lock_guard lock(counts->m);
    --counts->open;
  });
  if (!tls) {
    asio::co_spawn(
        io,
        [s = std::move(socket), find, closed]() mutable -> asio::awaitable<void> { co_await Answer(s, find); },
        asio::detached);
    return;
  }
  asio::co_spawn(
      io,
      [s = asio::ssl::stream<tcp::socket>(std::move(socket), *tls), find, closed]() mutable -> asio::awaitable<void> {
        // A failed handshake ends the task without serving anything; the open count still drops
        // because closed is released with the lambda.
        auto [ec] = co_await s.async_handshake(asio::ssl::stream_base::server, kTuple);
        if (ec) co_return;
        co_await Answer(s, find);
        co_await s.async_shutdown(kTuple);
      },
      asio::detached);
}

}  // namespace testca
