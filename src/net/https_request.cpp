#include "net/https_request.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <charconv>
#include <mutex>
#include <optional>
#include <variant>

#include "net/connection_pool.hpp"
#include "net/http_target.hpp"
#include "net/request_deadlines.hpp"
#include "net/set_cookie.hpp"
#include "net/shared_resolver.hpp"
#include "net/strand.hpp"
#include "net/tls_session_cache.hpp"
#include "net/tls_stream.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/host_name.hpp"
#include "tlsbase/openssl_error.hpp"
#include "tlsbase/trust_anchors.hpp"

namespace net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Strand = asio::any_io_executor;
using asio::experimental::awaitable_operators::operator||;

constexpr std::uint64_t kBodyLimit = 64u << 20;
constexpr std::uint32_t kHeaderLimit = 64u << 10;
constexpr std::size_t kMaxIdleConnections = 128;
constexpr std::chrono::seconds kIdleConnectionTimeout{30};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

errors::Result<HttpTarget> ParseTarget(const urls::url_view& u) {
  HttpTarget t = ParseHttpTarget(u);
  if (t.scheme != "http" && t.scheme != "https") {
    return {{}, textfmt::Errorf("unsupported protocol scheme %q", t.scheme)};
  }
  if (t.host.empty()) return {{}, errors::New("no Host in request URL")};
  return {std::move(t), {}};
}

void CloseStream(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

void CloseStream(TlsStream& stream) { stream.Shutdown(); }

// "Get", "Post": the method as the operation of an error text.
std::string Operation(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

errors::Result<HttpsResponse> Err(errors::Error err) { return {{}, std::move(err)}; }

std::string ExceptionText(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool IsRedirect(unsigned code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Credentials follow a redirect only to the same host or one of its subdomains.
bool SameDomain(std::string_view from, std::string_view to) {
  return EqualFold(from, to) ||
         (to.size() > from.size() && to[to.size() - from.size() - 1] == '.' &&
          EqualFold(to.substr(to.size() - from.size()), from));
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Strand strand, std::shared_ptr<const HttpsClientOptions> options, std::shared_ptr<SSL_CTX> tls,
           ConnectionPool::Lease lease)
      : strand_(strand), options_(std::move(options)), tls_(std::move(tls)), lease_(std::move(lease)) {}

  // Everything that touches the sockets runs here, Abort included.
  const Strand& strand() const { return strand_; }

  // The head of the response to be given back is in: what fails now fails its body.
  bool AnswerHeadIn() const { return answerHeadIn_; }

  // `first` is the target of the request's URL when the caller has read it already.
  asio::awaitable<errors::Result<HttpsResponse>> Run(HttpsRequest request, std::optional<HttpTarget> first) {
    std::vector<std::string> via;
    while (true) {
      auto parsed = urls::parse_uri(request.URL);
      if (!parsed) co_return Fail(request, textfmt::Errorf("invalid URL: %s", parsed.error().message()));
      HttpTarget target;
      if (first) {
        target = std::move(*first);
        first.reset();
      } else if (auto [read, err] = ParseTarget(*parsed); err) {
        co_return Fail(request, err);
      } else {
        target = std::move(read);
      }
      auto [response, hopErr] = co_await Hop(target, request);
      if (hopErr) co_return Fail(request, hopErr);
      response.URL = request.URL;
      std::string location = response.Header("Location");
      if (!IsRedirect(response.StatusCode) || location.empty()) co_return std::move(response);

      auto ref = urls::parse_uri_reference(location);
      urls::url next;
      if (!ref || !urls::resolve(*parsed, *ref, next)) {
        co_return Fail(request, textfmt::Errorf("failed to parse Location header %q", location));
      }
      next.remove_fragment();
      if (target.scheme == "https" && next.scheme() != "https") {
        co_return Fail(request, textfmt::Errorf("refusing a redirect from https to %s: %s", textfmt::Clip(next.scheme()),
                                                textfmt::Clip(next.buffer())));
      }
      via.push_back(request.URL);
      HttpsRequest follow = Follow(request, response.StatusCode, next, target.host);
      if (options_->OnRedirect) {
        // Never call back into a caller that has stopped waiting.
        std::lock_guard lock(observerMutex_);
        if (abandoned_) co_return Fail(request, Aborted());
        options_->OnRedirect(follow, via);
      } else if (static_cast<int>(via.size()) > options_->MaxRedirects) {
        co_return Fail(follow, textfmt::Errorf("stopped after %d redirects", options_->MaxRedirects));
      }
      request = std::move(follow);
    }
  }

  // Gives the slot back, and with it the connection when it is kept, before the caller hears the
  // answer: a request that follows at once finds the connection free. From here on the
  // connection is not this exchange's to abort.
  void Finish() {
    lease_ = ConnectionPool::Lease();
    conn_.reset();
  }

  // Ends whatever is pending; the request then fails. Once this returns, the redirect
  // observer is not called again.
  void Abort() {
    {
      std::lock_guard lock(observerMutex_);
      abandoned_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] {
      self->aborted_ = true;
      // A connection cut short goes back to no one.
      self->lease_.Keep(nullptr);
      boost::system::error_code ignored;
      if (!self->conn_) return;
      if (self->conn_->tls) self->conn_->tls->Abort();
      if (self->conn_->plain) self->conn_->plain->close(ignored);
    });
  }

 private:
  errors::Result<HttpsResponse> Fail(const HttpsRequest& request, const errors::Error& cause) {
    return {{}, textfmt::Errorf("%s %q: %w", Operation(request.Method), request.URL, cause)};
  }

  HttpsRequest Follow(const HttpsRequest& previous, unsigned code, const urls::url& next, const std::string& fromHost) {
    HttpsRequest follow{previous.Method, std::string(next.buffer()), {}, previous.Body};
    bool keepsBody = code == 307 || code == 308;
    if (!keepsBody) {
      follow.Body.clear();
      if (code == 303 ? previous.Method != "HEAD" : previous.Method != "GET" && previous.Method != "HEAD") {
        follow.Method = "GET";
      }
    }
    bool sameDomain = SameDomain(fromHost, next.host_address());
    for (const auto& h : previous.Headers) {
      bool sensitive = EqualFold(h.Name, "Authorization") || EqualFold(h.Name, "Www-Authenticate") ||
                       EqualFold(h.Name, "Cookie") || EqualFold(h.Name, "Cookie2") ||
                       std::any_of(options_->SensitiveHeaders.begin(), options_->SensitiveHeaders.end(),
                                   [&h](const std::string& name) { return EqualFold(h.Name, name); });
      if (sensitive && !sameDomain) continue;
      if (!keepsBody && (EqualFold(h.Name, "Content-Type") || EqualFold(h.Name, "Content-Length"))) continue;
      follow.Headers.push_back(h);
    }
    return follow;
  }

  errors::Error Aborted() const { return errors::New("request canceled"); }

  asio::awaitable<errors::Result<HttpsResponse>> Hop(const HttpTarget& target, const HttpsRequest& request) {
    if (auto err = CheckHeaders(request.Headers)) co_return Err(err);
    // Only the first hop goes through the pool: its connection's strand is this exchange's.
    bool pooled = static_cast<bool>(lease_) && firstHop_;
    firstHop_ = false;
    http::request<http::string_body> message;
    message.version(11);
    message.method_string(request.Method);
    message.target(target.path);
    message.set(http::field::host, target.hostHeader);
    for (const auto& h : request.Headers) message.insert(h.Name, h.Value);
    message.keep_alive(pooled);
    message.body() = request.Body;
    if (!request.Body.empty() || request.Method == "POST" || request.Method == "PUT" || request.Method == "PATCH") {
      message.prepare_payload();
    }

    if (auto idle = pooled ? lease_.TakeIdle() : nullptr) {
      conn_ = std::move(idle);
      auto result = co_await Exchange1(message, pooled);
      // A kept connection that the server has closed meanwhile: once more on a new one, unless
      // the server may have acted on the request.
      bool replay = result.err && !gotResponse_ && !aborted_ && (request.Method == "GET" || request.Method == "HEAD");
      if (!replay) co_return result;
    }

    unsigned short port = 0;
    auto [portEnd, portErr] = std::from_chars(target.port.data(), target.port.data() + target.port.size(), port);
    if (portErr != std::errc() || portEnd != target.port.data() + target.port.size()) {
      co_return Err(textfmt::Errorf("invalid port %q", target.port));
    }
    auto [addresses, resolveErr] = co_await SharedResolver()->Lookup(target.host);
    if (aborted_) co_return Err(Aborted());
    if (resolveErr) co_return Err(textfmt::Errorf("dial tcp: lookup %s: %s", target.host, resolveErr.Message()));
    auto endpoints = resolver::WithPort<tcp::endpoint>(addresses, port);

    conn_ = std::make_shared<PooledConnection>(strand_);
    conn_->plain = std::make_unique<tcp::socket>(strand_);
    auto [connectErr, endpoint] =
        co_await asio::async_connect(*conn_->plain, endpoints, asio::as_tuple(asio::use_awaitable));
    if (aborted_) co_return Err(Aborted());
    if (connectErr) {
      co_return Err(textfmt::Errorf("dial tcp %s:%s: %s", target.host, target.port, connectErr.message()));
    }
    // A kept connection carries request after request; none may wait for an acknowledgement.
    boost::system::error_code ignored;
    conn_->plain->set_option(tcp::no_delay(true), ignored);
    if (target.scheme != "https") co_return co_await Exchange1(message, pooled);

    SslPtr ssl(SSL_new(tls_.get()));
    if (!ssl) co_return Err(textfmt::Errorf("tls: %s", tlsbase::TakeOpenSslError()));
    SSL_set_connect_state(ssl.get());
    if (SSL_get_verify_mode(ssl.get()) != SSL_VERIFY_NONE) {
      if (auto err = tlsbase::VerifyHostName(ssl.get(), target.host)) co_return Err(err);
    } else {
      unsigned char ip[16];
      bool literal = inet_pton(AF_INET, target.host.c_str(), ip) == 1 || inet_pton(AF_INET6, target.host.c_str(), ip) == 1;
      if (!literal) SSL_set_tlsext_host_name(ssl.get(), target.host.c_str());
    }
    OfferCachedSession(ssl.get(), target.host + ":" + target.port);
    conn_->tls = std::make_unique<TlsStream>(std::move(*conn_->plain), std::move(ssl));
    conn_->plain.reset();
    auto handshakeErr = co_await conn_->tls->Handshake();
    if (aborted_) co_return Err(Aborted());
    if (handshakeErr) co_return Err(textfmt::Errorf("tls: %s", handshakeErr.message()));
    co_return co_await Exchange1(message, pooled);
  }

  // One request and its response on the current connection, which is kept for the next request
  // when `reusable` and the server lets it stay open.
  asio::awaitable<errors::Result<HttpsResponse>> Exchange1(http::request<http::string_body>& message, bool reusable) {
    if (conn_->tls) co_return co_await Exchange1On(*conn_->tls, message, reusable);
    co_return co_await Exchange1On(*conn_->plain, message, reusable);
  }

  template <class Stream>
  asio::awaitable<errors::Result<HttpsResponse>> Exchange1On(Stream& stream, http::request<http::string_body>& message,
                                                             bool reusable) {
    gotResponse_ = false;
    auto [writeErr, written] = co_await http::async_write(stream, message, asio::as_tuple(asio::use_awaitable));
    if (aborted_) co_return Err(Aborted());
    if (writeErr) co_return Err(textfmt::Errorf("write: %s", writeErr.message()));

    beast::flat_buffer buffer;
    // A parser reads one head: each interim answer has its own.
    std::optional<http::response_parser<http::string_body>> reading;
    boost::system::error_code ec;
    bool interim = true;
    while (interim) {
      reading.emplace();
      reading->body_limit(kBodyLimit);
      reading->header_limit(kHeaderLimit);
      auto [headErr, headRead] =
          co_await http::async_read_header(stream, buffer, *reading, asio::as_tuple(asio::use_awaitable));
      ec = headErr;
      gotResponse_ = gotResponse_ || reading->got_some();
      // 101 ends the exchange as HTTP/1.1 knows it; the other 1xx answers only announce the answer.
      unsigned code = ec ? 0 : reading->get().result_int();
      interim = code >= 100 && code < 200 && code != 101;
    }
    auto& parser = *reading;
    if (!ec) {
      // A redirect's body is not the answer's: a time-out while it comes is the request's.
      auto& head = parser.get();
      if (!IsRedirect(head.result_int()) || head.find(http::field::location) == head.end()) answerHeadIn_ = true;
      auto [bodyErr, bodyRead] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      ec = bodyErr;
    }
    gotResponse_ = gotResponse_ || parser.got_some();
    if (aborted_) co_return Err(Aborted());
    // A body that runs to the end of the connection may end without a TLS close_notify.
    if (ec == asio::ssl::error::stream_truncated && parser.is_header_done() && parser.need_eof()) {
      ec = {};
      parser.put_eof(ec);
    }
    if (ec && parser.is_header_done()) co_return Err(textfmt::Errorf("%w: %s", ErrResponseBody(), ec.message()));
    if (ec) co_return Err(textfmt::Errorf("read response: %s", ec.message()));

    auto& res = parser.get();
    HttpsResponse out;
    out.StatusCode = res.result_int();
    out.Status = std::to_string(out.StatusCode);
    if (!res.reason().empty()) out.Status += " " + std::string(res.reason());
    for (const auto& field : res) {
      out.Headers.push_back({std::string(field.name_string()), std::string(field.value())});
      if (EqualFold(field.name_string(), "Set-Cookie")) {
        if (auto cookie = ParseSetCookie(field.value())) out.Cookies.push_back(std::move(*cookie));
      }
    }
    out.Body = std::move(res.body());
    // Bytes after the response would belong to no request.
    if (reusable && res.keep_alive() && !parser.need_eof() && buffer.size() == 0) {
      lease_.Keep(conn_);
    } else {
      CloseStream(stream);
    }
    co_return errors::Result<HttpsResponse>{std::move(out), {}};
  }

  Strand strand_;
  std::shared_ptr<const HttpsClientOptions> options_;
  std::shared_ptr<SSL_CTX> tls_;
  ConnectionPool::Lease lease_;
  bool firstHop_ = true;
  bool gotResponse_ = false;
  std::shared_ptr<PooledConnection> conn_;
  bool aborted_ = false;
  std::mutex observerMutex_;
  bool abandoned_ = false;
  std::atomic<bool> answerHeadIn_ = false;
};

// The target of a request URL that can be connected to; none when the exchange is to report why not.
std::optional<HttpTarget> ConnectableTarget(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  auto [target, err] = ParseTarget(*parsed);
  if (err) return std::nullopt;
  return std::move(target);
}

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, errors::Result<HttpsResponse>)>;

// With the answer's head in, what fails from then on is the reading of its body.
errors::Error TimedOut(std::string_view operation, const std::string& url, std::chrono::milliseconds limit,
                       bool answerHeadIn) {
  if (answerHeadIn) {
    return textfmt::Errorf("%s %q: %w: request timed out after %v", operation, url, ErrResponseBody(), limit);
  }
  return textfmt::Errorf("%s %q: request timed out after %v", operation, url, limit);
}

}  // namespace

const errors::Error& ErrResponseBody() {
  static const errors::Error err = errors::New("read response body");
  return err;
}

std::string HttpsResponse::Header(std::string_view name) const {
  for (const auto& h : Headers) {
    if (EqualFold(h.Name, name)) return h.Value;
  }
  return {};
}

TrustPool TrustPool::FromPEM(std::string_view pem) {
  TrustPool pool;
  std::unique_ptr<X509_STORE, void (*)(X509_STORE*)> scratch(X509_STORE_new(), X509_STORE_free);
  if (!scratch) return pool;
  pool.count_ = tlsbase::AddPemCertificates(scratch.get(), pem);
  pool.pem_ = pem;
  return pool;
}

void TrustPool::AddTo(X509_STORE* store) const { tlsbase::AddPemCertificates(store, pem_); }

HttpsClient::HttpsClient(HttpsClientOptions options, std::shared_ptr<SSL_CTX> tls)
    : options_(std::make_shared<const HttpsClientOptions>(std::move(options))),
      tls_(std::move(tls)),
      deadlines_(std::make_shared<RequestDeadlines>()) {
  if (options_->MaxConnsPerHost > 0) {
    pool_ = std::make_shared<ConnectionPool>(static_cast<std::size_t>(options_->MaxConnsPerHost), kMaxIdleConnections,
                                             kIdleConnectionTimeout);
  }
}

errors::Result<std::shared_ptr<HttpsClient>> HttpsClient::New(HttpsClientOptions options) {
  std::shared_ptr<SSL_CTX> tls = tlsbase::SslCtxPtr(SSL_CTX_new(TLS_client_method()));
  if (!tls) return {nullptr, errors::New("cannot create the TLS client context")};
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_2_VERSION);
  options.Roots.AddTo(SSL_CTX_get_cert_store(tls.get()));
  SSL_CTX_set_verify(tls.get(), options.InsecureSkipVerify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  // Every request opens its own connection; resuming saves most of each handshake.
  EnableSessionResumption(tls.get());
  return {std::make_shared<HttpsClient>(std::move(options), std::move(tls)), {}};
}

errors::Result<std::shared_ptr<HttpsClient>> HttpsClient::WithTrust(TrustPool roots, bool insecureSkipVerify) const {
  HttpsClientOptions options = *options_;
  options.Roots = std::move(roots);
  options.InsecureSkipVerify = insecureSkipVerify;
  return New(std::move(options));
}

asio::awaitable<errors::Result<HttpsResponse>> HttpsClient::Do(HttpsRequest request) const {
  auto executor = co_await asio::this_coro::executor;
  std::string operation = Operation(request.Method), url = request.URL;
  auto limit = options_->Timeout;
  bool limited = limit > std::chrono::milliseconds::zero();
  auto deadline = std::chrono::steady_clock::now() + limit;
  ConnectionPool::Lease lease;
  // Read once, for the pool and for the exchange's first hop.
  std::optional<HttpTarget> first = pool_ ? ConnectableTarget(request.URL) : std::nullopt;
  if (first) {
    // Where the URL connects to, as the pool knows it: "https://host:port".
    std::string key = first->scheme + "://" + first->address;
    // Most requests find a slot at once, with no timer to start and cancel.
    lease = pool_->TryAcquire(key);
    if (!lease && !limited) {
      lease = co_await pool_->Acquire(key);
    } else if (!lease) {
      asio::steady_timer slotTimer(executor, deadline);
      auto acquire = pool_->Acquire(key);
      auto expiry = slotTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto won = co_await (std::move(acquire) || std::move(expiry));
      if (won.index() == 1) co_return Err(TimedOut(operation, url, limit, false));
      lease = std::move(std::get<0>(won));
    }
  }
  auto strand = lease.Idle() ? lease.Idle()->strand : NewStrand(executor);
  auto exchange = std::make_shared<Exchange>(strand, options_, tls_, std::move(lease));
  auto done = std::make_shared<Done>(executor, 1);
  // The exchange owns its sockets; on time-out it is aborted and left to finish by itself.
  asio::co_spawn(
      exchange->strand(),
      [exchange, request = std::move(request),
       first = std::move(first)]() mutable -> asio::awaitable<errors::Result<HttpsResponse>> {
        co_return co_await exchange->Run(std::move(request), std::move(first));
      },
      // The channel is filled however the exchange ends, a throw included.
      [exchange, done](std::exception_ptr thrown, errors::Result<HttpsResponse> result) {
        exchange->Finish();
        if (thrown) result = Err(textfmt::Errorf("request failed: %s", ExceptionText(thrown)));
        done->try_send(boost::system::error_code{}, std::move(result));
      });

  // Whichever of the answer and the time limit comes first fills the channel.
  std::optional<RequestDeadlines::Handle> watch;
  if (limited) {
    auto expire = [done, exchange, operation = std::move(operation), url = std::move(url), limit] {
      if (done->try_send(boost::system::error_code{}, Err(TimedOut(operation, url, limit, exchange->AnswerHeadIn())))) {
        exchange->Abort();
      }
    };
    watch.emplace(deadlines_->Add(executor, deadline, std::move(expire)));
  }
  auto [ec, result] = co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
  // A limit that passes from now on finds the channel closed and leaves the exchange be.
  done->close();
  // Cancelled: the caller no longer waits, and the exchange lets its connection go.
  if (ec) {
    exchange->Abort();
    co_return Err(errors::New("request canceled"));
  }
  co_return std::move(result);
}

}  // namespace net
