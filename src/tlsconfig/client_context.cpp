/*
 * Builds the TLS client context from the tls.* configuration: trust anchors come from the system
 * store, from tls.trust_anchors_file, or from both when tls.append_to_system_trust_anchors is set.
 * The protocol floor, key exchange groups and verification mode are applied after that. Any
 * failing step returns an error instead of a partly configured context.
 */
#include <openssl/ssl.h>

#include <new>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "misc/text/read_text_file.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"
#include "tlsbase/trust_anchors.hpp"
#include "tlsconfig/tlsconfig.hpp"

namespace tlsconfig {
namespace {

using Context = boost::asio::ssl::context;

errors::Result<std::shared_ptr<Context>> NewClientContext() {
  try {
    // The boost context constructor reports failure by throwing, and the exception becomes an
    // error here.
    return {std::make_shared<Context>(Context::tls_client), {}};
  } catch (const std::exception& e) {
    return {nullptr, textfmt::Errorf("cannot create the TLS client context: %s", e.what())};
  }
}

}  // namespace

errors::Result<std::shared_ptr<Context>> Get() {
  std::string bundle = config::GetString("tls.trust_anchors_file");
  bool append = config::GetBoolWithDefault("tls.append_to_system_trust_anchors", false);
  bool insecure = config::GetBoolWithDefault("tls.insecure", false);
  logging::Debugf("TLS: insecure=%v bundle=%s", insecure, bundle);

  auto [ctx, err] = NewClientContext();
  if (err) return {nullptr, err};
  SSL_CTX* native = ctx->native_handle();

  std::string pem;
  bool fromFile = false;
  if (!bundle.empty()) {
    auto [text, readErr] = misc::ReadTextFile(bundle);
    // Falling back to the system anchors would trust more than the operator asked for.
    if (readErr) {
      logging::Errorf("Cannot open tls.trust_anchors_file: %s", readErr);
      return {nullptr, textfmt::Errorf("cannot open tls.trust_anchors_file: %v", readErr)};
    }
    pem = std::move(text);
    fromFile = true;
  }
  // A fresh context trusts nothing, so replacing the system anchors means not loading them.
  if ((!fromFile || append) && SSL_CTX_set_default_verify_paths(native) != 1) {
    return {nullptr, textfmt::Errorf("cannot load the system trust anchors: %s", tlsbase::TakeOpenSslError())};
  }
  // A file that yields no certificate at all is an error, even when the system anchors were loaded
  // too.
  if (fromFile && tlsbase::AddPemCertificates(SSL_CTX_get_cert_store(native), pem) == 0) {
    return {nullptr, errors::New("failed to parse cert")};
  }

  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set1_groups_list(native, "P-521:X25519:P-384:P-256") != 1) {
    return {nullptr, textfmt::Errorf("cannot configure the TLS client context: %s", tlsbase::TakeOpenSslError())};
  }
  SSL_CTX_set_verify(native, insecure ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return {ctx, {}};
}

std::int64_t GetMaxConnsPerHost() {
  // The configured value is returned as read, with no range check.
  std::int64_t n = config::GetIntWithDefault("tls.max_conns_per_host", 64);
  logging::ZETTrace(5, "Max conns per host: %d", n);
  return n;
}

}  // namespace tlsconfig
