/*
 * Keeps one TLS client session per server name, in a map with its mutex attached to each SSL_CTX
 * as ex data and freed along with it. EnableSessionResumption attaches the map and the new-session
 * callback. OfferCachedSession must run before the handshake, since it tags the SSL with the
 * server name that OnNewSession later reads, and it offers a copy of any stored session. Sessions
 * are copied both into and out of the map.
 */
#include "net/tls_session_cache.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "tlsbase/openssl_ptr.hpp"

namespace net {
namespace {

constexpr std::size_t kMaxServers = 256;

struct Cache {
  std::mutex m;
  std::map<std::string, tlsbase::SslSessionPtr> sessions;
};

void FreeCache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Cache*>(ptr); }
void FreeServer(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }

int CacheIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCache);
  return index;
}

int ServerIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeServer);
  return index;
}

Cache* CacheOf(SSL_CTX* ctx) { return static_cast<Cache*>(SSL_CTX_get_ex_data(ctx, CacheIndex())); }

// TLS 1.3 sessions arrive after the handshake, during a read; OpenSSL hands each one here.
int OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  auto* server = static_cast<std::string*>(SSL_get_ex_data(ssl, ServerIndex()));
  // Returning 0 tells OpenSSL the callback kept no reference, so OpenSSL still frees its own
  // session.
  if (!cache || !server || !SSL_SESSION_is_resumable(session)) return 0;
  std::lock_guard lock(cache->m);
  // At 256 servers, a new server empties the whole map rather than evicting one entry; a server
  // already present just has its session replaced.
  if (cache->sessions.size() >= kMaxServers && !cache->sessions.contains(*server)) cache->sessions.clear();
  // Copies in and out: a connection that ends without close_notify marks its own session
  // unusable, and that must not spoil the one kept here.
  tlsbase::SslSessionPtr copy(SSL_SESSION_dup(session));
  if (copy) cache->sessions[*server] = std::move(copy);
  return 0;
}

}  // namespace

void EnableSessionResumption(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, CacheIndex(), new Cache);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, OnNewSession);
}

void OfferCachedSession(SSL* ssl, const std::string& server) {
  auto* cache = CacheOf(SSL_get_SSL_CTX(ssl));
  if (!cache) return;
  SSL_set_ex_data(ssl, ServerIndex(), new std::string(server));
  std::lock_guard lock(cache->m);
  auto it = cache->sessions.find(server);
  if (it == cache->sessions.end()) return;
  tlsbase::SslSessionPtr copy(SSL_SESSION_dup(it->second.get()));
  if (copy) SSL_set_session(ssl, copy.get());
}

}  // namespace net
