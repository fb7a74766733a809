#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "errors/error.hpp"

namespace extenderutil {

// Waits between two attempts of the reachability check.
using PauseFn = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

struct ServerStatusCheck {
  std::string URL;
  std::string TrustAnchors;  // PEM
  bool InsecureSkipVerify = false;
  // Of each request; zero or less means 10 seconds.
  std::chrono::seconds Timeout{0};
  int Attempts = 10;
  // A steady timer when empty.
  PauseFn Pause;
};

// Whether the server answers its status URL with a 2xx status. A transport failure ends the
// check at once; any other status is tried again after 1, 2, 4, 8 and then 16 seconds.
boost::asio::awaitable<errors::Error> ServerStatus(ServerStatusCheck check);

}  // namespace extenderutil
