#pragma once

#include <openssl/ssl.h>

#include <string>

// Client sessions kept by server (host:port), so that later connections to a server resume
// their TLS session instead of paying for a full handshake.
namespace net {

// Makes `ctx` keep the sessions of its connections; the cache lives as long as the context.
void EnableSessionResumption(SSL_CTX* ctx);

// Before the handshake of a connection made from such a context: names its server and offers
// the last session of that server.
void OfferCachedSession(SSL* ssl, const std::string& server);

}  // namespace net
