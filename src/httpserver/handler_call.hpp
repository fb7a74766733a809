#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "httpserver/request.hpp"

namespace httpserver {

// Runs the handler for one request. An exception that leaves it is logged and answered 500, so
// that every request gets its answer and the connection goes on.
boost::asio::awaitable<Response> CallHandler(Handler handler, Request request);

// A plain-text answer of the server's own, for a request that no handler sees.
Response PlainAnswer(unsigned status, std::string text);

}  // namespace httpserver
