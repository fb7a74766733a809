#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>

// Plain HTTP/1.1 to a listener on this machine, each exchange on a connection of its own and
// within a time limit, so that a listener that hangs fails the test instead of stalling it.
namespace testsupport {

struct HttpAnswer {
  unsigned status = 0;  // 0: no answer, see `error`
  boost::beast::http::fields headers;
  std::string body;
  std::string error;

  std::string Header(boost::beast::http::field name) const { return std::string(headers[name]); }
};

struct RawAnswer {
  std::string bytes;              // everything read before the end
  boost::system::error_code end;  // how reading ended: eof, a reset, ...
  bool timedOut = false;          // the peer neither answered nor closed in time
};

namespace httpexchange {

// Runs `task` on a fresh io_context for at most `timeout`; false when it did not finish.
template <class Task>
bool RunWithin(Task task, std::chrono::milliseconds timeout) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, task(io.get_executor()), [&done](std::exception_ptr) { done = true; });
  io.run_for(timeout);
  return done;
}

}  // namespace httpexchange

inline HttpAnswer HttpCall(const boost::asio::ip::tcp::endpoint& at, const std::string& method,
                           const std::string& target, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  HttpAnswer answer;
  auto task = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(ex);
    auto [connectErr] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (connectErr) {
      answer.error = "connect: " + connectErr.message();
      co_return;
    }
    http::request<http::empty_body> request;
    request.method_string(method);  // any token, known to Beast or not
    request.target(target);
    request.version(11);
    request.set(http::field::host, "localhost");
    request.set(http::field::user_agent, "morvane-test");
    auto [writeErr, written] = co_await http::async_write(socket, request, asio::as_tuple(asio::use_awaitable));
    if (writeErr) {
      answer.error = "write: " + writeErr.message();
      co_return;
    }
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.skip(request.method() == http::verb::head);
    auto [readErr, read] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (readErr) {
      answer.error = "read: " + readErr.message();
      co_return;
    }
    auto response = parser.release();
    answer.status = response.result_int();
    answer.body = std::move(response.body());
    answer.headers = std::move(response.base());
  };
  if (!httpexchange::RunWithin(task, timeout)) answer.error = "no answer in time";
  return answer;
}

// Sends `bytes` as they are (none: only connects) and reads until the peer closes.
inline RawAnswer RawExchange(const boost::asio::ip::tcp::endpoint& at, const std::string& bytes,
                             std::chrono::milliseconds timeout) {
  namespace asio = boost::asio;
  RawAnswer answer;
  auto task = [&](asio::any_io_executor ex) -> asio::awaitable<void> {
    asio::ip::tcp::socket socket(ex);
    auto [connectErr] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (connectErr) {
      answer.end = connectErr;
      co_return;
    }
    if (!bytes.empty()) {
      auto [writeErr, written] = co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      // A peer that answers and closes early may reset the rest of a long request: what it
      // answered is still read below.
      if (writeErr) answer.end = writeErr;
    }
    char chunk[4096];
    for (;;) {
      auto [readErr, n] = co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      answer.bytes.append(chunk, n);
      if (readErr) {
        answer.end = readErr;
        co_return;
      }
    }
  };
  answer.timedOut = !httpexchange::RunWithin(task, timeout);
  return answer;
}

}  // namespace testsupport
