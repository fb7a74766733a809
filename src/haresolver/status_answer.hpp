#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "net/https_request.hpp"

namespace haresolver {

// What one answer of the status endpoint tells: the instance that answered and the cookies
// that lead back to it.
struct StatusAnswer {
  std::vector<net::HttpCookie> Cookies;
  std::string AppID;
};

// Sends the request and reads its answer; every failure is logged here and returned.
boost::asio::awaitable<errors::Result<StatusAnswer>> getResponse(const net::HttpsClient& client,
                                                                 net::HttpsRequest request);

}  // namespace haresolver
