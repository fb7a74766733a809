#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <iterator>
#include <stdexcept>
#include <strings.h>

#include "httpserver/connection.hpp"
#include "httpserver/handler_call.hpp"

namespace httpserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 8u << 20;
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kHeadRead = 16384;

bool IsParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

bool WantsContinue(const http::request_parser<http::string_body>& parser) {
  auto expect = parser.get()[http::field::expect];
  return expect.size() == 12 && strncasecmp(expect.data(), "100-continue", 12) == 0;
}

// What the buffer already holds is parsed at once: a read, and the deadline that it needs
// (arming one costs a turn of the io threads), only for what is missing. These two are true
// when the buffer settled the head or the body, with `ec` set on failure.
bool TakeBufferedHead(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                      boost::system::error_code& ec) {
  if (buffer.size() == 0) return false;
  try {
    buffer.consume(parser.put(buffer.data(), ec));
  } catch (const std::length_error&) {
    // The message's fields hold no name or value of 65,534 bytes or more, and say so by
    // throwing from inside the parser, whatever the head limit allows.
    ec = http::error::header_limit;
    return true;
  }
  if (ec != http::error::need_more) return true;
  ec = {};
  return false;
}

// Only a body of declared length that is wholly there.
bool TakeBufferedBody(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
                      boost::system::error_code& ec) {
  if (parser.is_done()) return true;
  auto length = parser.content_length();
  if (parser.chunked() || !length || buffer.size() < *length) return false;
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more) ec = {};
  return parser.is_done() || ec;
}

class Http1Connection : public Connection {
 public:
  Http1Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits, std::string remote)
      : stream_(std::move(stream)), handler_(std::move(handler)), limits_(limits), remote_(std::move(remote)) {}

  asio::any_io_executor Executor() override { return stream_->get_executor(); }

  void BeginShutdown() override {
    shutdown_ = true;
    // A connection between requests has nothing to finish.
    if (idle_) stream_->Abort();
  }

  void Close() override {
    shutdown_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
    stream_->Abort();
  }

  asio::awaitable<void> Serve() override {
    beast::flat_buffer buffer;
    for (bool first = true; !shutdown_; first = false) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
      parser.body_limit(limits_.bodyBytes);
      idle_ = true;
      if (!first && buffer.size() == 0 && !co_await AwaitNextRequest(buffer)) break;
      auto headErr = co_await ReadHead(parser, buffer);
      idle_ = false;
      errors::Error bodyErr;
      // A declared length over the limit is found once every field is in, which the message
      // then holds.
      if (headErr == http::error::body_limit) {
        bodyErr = ErrBodyTooLarge();
      } else if (headErr) {
        if (IsParseError(headErr) && co_await Refuse(headErr)) co_await Linger();
        break;
      }
      if (!bodyErr) {
        if (WantsContinue(parser) && !co_await WriteContinue()) break;
        boost::system::error_code readErr;
        if (!TakeBufferedBody(parser, buffer, readErr)) {
          stream_->SetReadDeadline(Clock::now() + limits_.bodyTimeout);
          auto [bodyErr, bodyBytes] = co_await http::async_read(*stream_, buffer, parser, kAsTuple);
          readErr = bodyErr;
        }
        if (readErr == http::error::body_limit) {
          bodyErr = ErrBodyTooLarge();
        } else if (readErr) {
          if (IsParseError(readErr) && co_await Refuse(readErr)) co_await Linger();
          break;
        }
      }
      stream_->SetReadDeadline({});
      bool keepAlive = parser.get().keep_alive() && !bodyErr && !shutdown_;
      bool unread = static_cast<bool>(bodyErr);
      if (!co_await Answer(parser, bodyErr, keepAlive)) break;
      if (unread) co_await Linger();
      if (!keepAlive) break;
    }
    stream_->Shutdown();
  }

 private:
  Request MakeRequest(http::request_parser<http::string_body>& parser, const errors::Error& bodyErr) {
    auto& message = parser.get();
    Request request;
    request.Method = std::string(message.method_string());
    request.Target = std::string(message.target());
    request.Proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    request.Host = std::string(message[http::field::host]);
    request.Headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) {
      if (field.name() != http::field::host) {
        request.Headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
    }
    request.Body = std::move(message.body());
    request.BodyErr = bodyErr;
    request.RemoteAddr = remote_;
    return request;
  }

  // `keepAlive` turns false when the answer ends the connection.
  asio::awaitable<bool> Answer(http::request_parser<http::string_body>& parser, const errors::Error& bodyErr,
                               bool& keepAlive) {
    unsigned version = parser.get().version();
    bool head = parser.get().method() == http::verb::head;
    Request request = MakeRequest(parser, bodyErr);
    // On a task of its own that Close can cancel.
    Response answer = co_await asio::co_spawn(stream_->get_executor(), CallHandler(handler_, std::move(request)),
                                              asio::bind_cancellation_slot(cancel_.slot(), asio::use_awaitable));
    keepAlive = keepAlive && !answer.Close;
    http::response<http::string_body> message;
    message.version(version);
    message.result(answer.Status);
    for (const auto& h : answer.Headers) {
      if (IsEndToEndField(h.Name)) message.insert(h.Name, h.Value);
    }
    message.keep_alive(keepAlive);
    message.content_length(answer.Body.size());
    if (!head) message.body() = std::move(answer.Body);
    co_return co_await Write(message);
  }

  // A request that does not parse gets 400 (431 for an oversized head), then the connection ends.
  asio::awaitable<bool> Refuse(const boost::system::error_code& ec) {
    http::response<http::string_body> message;
    bool tooLarge = ec == http::error::header_limit;
    message.result(tooLarge ? 431 : 400);
    message.set(http::field::content_type, "text/plain; charset=utf-8");
    message.keep_alive(false);
    message.body() = tooLarge ? "request header too large\n" : "bad request: " + ec.message() + "\n";
    message.prepare_payload();
    co_return co_await Write(message);
  }

  // Closing with unread bytes (the rest of a refused request) would reset the connection and
  // could take the answer with it: what the client still sends is read and dropped for a while.
  asio::awaitable<void> Linger() {
    stream_->SetReadDeadline(Clock::now() + kLingerTime);
    std::array<char, 16384> discard;
    for (std::size_t dropped = 0; dropped < kLingerBytes;) {
      auto [ec, n] = co_await stream_->async_read_some(asio::buffer(discard), kAsTuple);
      if (ec) break;
      dropped += n;
    }
  }

  // Reads until the head is whole. Beast's own read would let the parser's throw escape
  // through the completion handler.
  asio::awaitable<boost::system::error_code> ReadHead(http::request_parser<http::string_body>& parser,
                                                      beast::flat_buffer& buffer) {
    boost::system::error_code ec;
    bool armed = false;
    while (!TakeBufferedHead(parser, buffer, ec)) {
      if (!armed) stream_->SetReadDeadline(Clock::now() + limits_.headerTimeout);
      armed = true;
      auto [readErr, n] = co_await stream_->async_read_some(buffer.prepare(kHeadRead), kAsTuple);
      buffer.commit(n);
      if (readErr == asio::error::eof) {
        co_return parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      }
      if (readErr) co_return readErr;
    }
    co_return ec;
  }

  // A kept-alive connection waits for the first bytes of its next request for the idle time.
  asio::awaitable<bool> AwaitNextRequest(beast::flat_buffer& buffer) {
    stream_->SetReadDeadline(Clock::now() + limits_.idleTimeout);
    auto [ec, n] = co_await stream_->async_read_some(buffer.prepare(kFirstRead), kAsTuple);
    buffer.commit(n);
    co_return !ec;
  }

  asio::awaitable<bool> WriteContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_->SetWriteDeadline(Clock::now() + limits_.bodyTimeout);
    auto [ec, n] = co_await asio::async_write(*stream_, asio::buffer(kContinue), kAsTuple);
    stream_->SetWriteDeadline({});
    co_return !ec;
  }

  asio::awaitable<bool> Write(http::response<http::string_body>& message) {
    stream_->SetWriteDeadline(Clock::now() + limits_.bodyTimeout);
    auto [ec, n] = co_await http::async_write(*stream_, message, kAsTuple);
    stream_->SetWriteDeadline({});
    co_return !ec;
  }

  std::shared_ptr<net::TlsStream> stream_;
  Handler handler_;
  const Limits limits_;
  const std::string remote_;
  asio::cancellation_signal cancel_;
  bool idle_ = false;
  bool shutdown_ = false;
};

}  // namespace

std::shared_ptr<Connection> NewHttp1Connection(std::shared_ptr<net::TlsStream> stream, Handler handler, Limits limits,
                                               std::string remote) {
  return std::make_shared<Http1Connection>(std::move(stream), std::move(handler), limits, std::move(remote));
}

}  // namespace httpserver
