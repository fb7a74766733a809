#pragma once

#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"
#include "net/https_request.hpp"

namespace https {

// A client with the TLS settings of the tls.* keys, a 60-second limit per request and
// redirectPolicyFN. Each request goes over a connection of its own, so nothing is pooled.
errors::Result<std::shared_ptr<net::HttpsClient>> NewHttpsClient();

// Follows every redirect, logging where it leads and the way there.
void redirectPolicyFN(const net::HttpsRequest& next, const std::vector<std::string>& via);

}  // namespace https
