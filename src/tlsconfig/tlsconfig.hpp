#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "errors/error.hpp"

// The TLS client settings of the HTTPS client, from the tls.* configuration keys.
namespace tlsconfig {

// A client context: trust anchors from the system and/or tls.trust_anchors_file, TLS 1.2 at
// least, peer verification unless tls.insecure.
errors::Result<std::shared_ptr<boost::asio::ssl::context>> Get();

// tls.max_conns_per_host, 64 when absent.
std::int64_t GetMaxConnsPerHost();

// Per connection, before the handshake: sends `host` as server name (not for IP addresses) and
// makes the handshake fail unless the peer's certificate is for that host.
errors::Error VerifyHostName(SSL* ssl, std::string_view host);

}  // namespace tlsconfig
