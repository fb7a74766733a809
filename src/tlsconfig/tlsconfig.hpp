#pragma once

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>

#include "errors/error.hpp"

// The TLS client settings of the HTTPS client, from the tls.* configuration keys.
namespace tlsconfig {

// A client context: trust anchors from the system and/or tls.trust_anchors_file, TLS 1.2 at
// least, peer verification unless tls.insecure.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> Get();

// tls.max_conns_per_host, 64 when absent.
std::int64_t GetMaxConnsPerHost();

}  // namespace tlsconfig
