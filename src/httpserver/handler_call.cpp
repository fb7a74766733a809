/*
 * Runs a request handler so that a throw becomes a plain-text 500 answer, and builds the server's
 * own plain-text answers.
 */
#include "httpserver/handler_call.hpp"

#include <boost/asio/this_coro.hpp>
#include <exception>

#include "logging/logging.hpp"

namespace httpserver {

Response PlainAnswer(unsigned status, std::string text) {
  return {status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(text)};
}

boost::asio::awaitable<Response> CallHandler(Handler handler, Request request) {
  // The text is kept and handled after the catch because C++ forbids co_await inside a handler. A
  // cancelled call still returns the 500, but nothing is logged.
  std::string failure;
  try {
    co_return co_await handler(std::move(request));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // A handler cancelled with its stream has no one to answer.
  auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
  if (cancelled == boost::asio::cancellation_type::none) logging::Errorf("HTTPS request handler failed: %s", failure);
  co_return PlainAnswer(500, "internal server error\n");
}

}  // namespace httpserver
