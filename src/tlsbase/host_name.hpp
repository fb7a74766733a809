#pragma once

#include <openssl/ssl.h>

#include <string_view>

#include "errors/error.hpp"

namespace tlsbase {

// Per connection, before the handshake: sends `host` as server name (not for IP addresses) and
// makes the handshake fail unless the peer's certificate is for that host.
errors::Error VerifyHostName(SSL* ssl, std::string_view host);

}  // namespace tlsbase
