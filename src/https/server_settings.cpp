/*
 * Reads and checks the certificate and key files, then builds one OpenSSL server context: chain
 * and key, protocol floor, TLS 1.2 cipher list, session and ALPN settings, and, when configured,
 * client-certificate checks with a subject policy. The result also carries the certificate's end
 * of validity for the expiry watcher.
 */
#include "https/server_settings.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>

#include "config/config.hpp"
#include "https/cipher_suites.hpp"
#include "https/client_cert_policy.hpp"
#include "httpserver/server.hpp"
#include "logging/logging.hpp"
#include "misc/text/read_text_file.hpp"
#include "textfmt/textfmt.hpp"
#include "tlsbase/openssl_error.hpp"
#include "tlsbase/pem_certificate.hpp"

namespace https {
namespace {

using tlsbase::BioPtr;

constexpr unsigned char kSessionContext[] = "morvane-https";

// Returning a zero length makes an encrypted PEM fail to read instead of prompting for a password.
int NoPassword(char*, int, int, void*) { return 0; }

BioPtr MemoryBio(std::string_view text) {
  // The BIO reads the text in place, so the text must outlive it; lengths past INT_MAX are cut to
  // fit.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), INT_MAX))));
}

struct EndOfValidity {
  std::chrono::sys_seconds at;
  std::string text;
};

std::optional<EndOfValidity> NotAfter(const X509* cert) {
  std::tm tm{};
  // ASN1_TIME_to_tm gives UTC fields, so timegm, not mktime, turns them into seconds.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return std::nullopt;
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000 UTC", &tm);
  // Seconds: the clock's own nanoseconds end in 2262, well before "no expiry" (9999-12-31).
  return EndOfValidity{std::chrono::sys_seconds(std::chrono::seconds(timegm(&tm))), text};
}

// The certificate chain of the file and its key, checked to belong together.
errors::Error LoadPair(SSL_CTX* ctx, const std::string& certPEM, const std::string& keyPEM) {
  auto certBio = MemoryBio(certPEM);
  tlsbase::X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, NoPassword, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return errors::New(tlsbase::OpenSSLErrorText("no certificate"));
  }
  // Every further certificate in the file joins the chain; add0 takes ownership only on success,
  // so a refused one is freed here.
  while (X509* extra = PEM_read_bio_X509(certBio.get(), nullptr, NoPassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) X509_free(extra);
  }
  // Reading past the last certificate leaves an error queued, which would otherwise surface in a
  // later OpenSSLErrorText.
  ERR_clear_error();
  auto keyBio = MemoryBio(keyPEM);
  tlsbase::EvpPkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassword, nullptr));
  if (!key) return errors::New(tlsbase::OpenSSLErrorText("no private key"));
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return errors::New("private key does not match public key");
  }
  return {};
}

int VerifyClient(X509_STORE_CTX* store, void* required) {
  // Replaces OpenSSL's own verification, so the standard chain check runs first and the subject
  // policy runs only on a chain that passed.
  if (X509_verify_cert(store) != 1) return 0;
  auto err = clientCertValidator(X509_STORE_CTX_get0_chain(store), *static_cast<const secsh::Name*>(required));
  if (!err) return 1;
  logging::Debugf("Client certificate refused: %s", err);
  // Marks the failure as the application's, and returning 0 ends the handshake.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Requires a client certificate from the pool's authorities whose subject meets `required`.
errors::Error RequireClientCertificates(SSL_CTX* ctx, std::shared_ptr<const secsh::Name>& required) {
  auto [pool, poolErr] = getClientTrustAnchorPool();
  if (poolErr) return poolErr;
  // Fields are separated by "/" with a backslash as the escape, the same form that
  // clientCertValidator uses for the subject in its messages.
  auto [name, nameErr] = secsh::ParsePKIXName(config::GetString("restapi.client_cert_subject_name"), "/", '\\');
  if (nameErr) return textfmt::Errorf("invalid restapi.client_cert_subject_name: %w", nameErr);
  // Clients learn which authorities to pick a certificate for.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(pool.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Each anchor goes into the list of acceptable authorities sent with the certificate request.
    if (X509* anchor = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) SSL_CTX_add_client_CA(ctx, anchor);
  }
  // The context takes ownership of the store, hence the release.
  SSL_CTX_set_cert_store(ctx, pool.release());
  required = std::make_shared<const secsh::Name>(std::move(name));
  // With both flags, a client that sends no certificate is refused.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // The pointer stays valid only while `required` holds the name, which the context's deleter
  // keeps alive.
  SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, const_cast<secsh::Name*>(required.get()));
  return {};
}

}  // namespace

errors::Result<ServerSettings> PrepareServerSettings(const std::string& address, const std::string& certFile,
                                                     const std::string& keyFile) {
  if (address.empty()) return errors::New("missing https listen address");
  if (certFile.empty()) return errors::New("missing certificate file");
  if (keyFile.empty()) return errors::New("missing private key file");

  auto [certPEM, certReadErr] = misc::ReadTextFile(certFile);
  if (certReadErr) return textfmt::Errorf("failed to read certificate from '%s': %v", certFile, certReadErr);
  auto certBlock = tlsbase::FirstPemBlock(certPEM);
  // Only the first PEM block is checked here; LoadPair later reads the whole file, chain
  // certificates included.
  if (!certBlock || certBlock->type != "CERTIFICATE") return textfmt::Errorf("invalid certificate '%s'", certFile);
  auto [cert, parseErr] = tlsbase::parseDERCertificate(certBlock->der);
  if (parseErr) return textfmt::Errorf("failed to parse certificate from '%s'", certFile);
  auto end = NotAfter(cert.get());
  if (!end) return textfmt::Errorf("failed to parse certificate from '%s'", certFile);
  // Compared in whole seconds, so a certificate ending within the current second still passes.
  if (end->at < std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())) {
    return textfmt::Errorf("certificate '%s' has expired %v", certFile, end->text);
  }

  auto [keyPEM, keyReadErr] = misc::ReadTextFile(keyFile);
  if (keyReadErr) return textfmt::Errorf("failed to read private key from '%s': %v", keyFile, keyReadErr);
  auto keyBlock = tlsbase::FirstPemBlock(keyPEM);
  // Only the unencrypted PKCS#8 label passes; "RSA PRIVATE KEY" or "EC PRIVATE KEY" files are
  // refused.
  if (!keyBlock || keyBlock->type != "PRIVATE KEY") return textfmt::Errorf("invalid private key '%s'", keyFile);

  std::shared_ptr<const secsh::Name> required;
  tlsbase::SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return errors::New("cannot create the TLS server context");
  if (auto err = LoadPair(ctx.get(), certPEM, keyPEM)) {
    return textfmt::Errorf("failed to decode certificate '%s' or private key '%s': %v", certFile, keyFile, err);
  }

  ServerSettings settings;
  settings.cipherSuites = GetCipherSuitesFromConfig("tls.cipherSuites");
  int minVersion = TLS1_2_VERSION;
  // Any other value, an empty one included, keeps TLS 1.2 as the floor.
  if (config::GetString("tls.minVersion") == "1.3") {
    logging::Debugf("Using TLS 1.3");
    minVersion = TLS1_3_VERSION;
  }
  SSL_CTX_set_min_proto_version(ctx.get(), minVersion);
  // A list without TLS 1.2 suites cannot serve HTTP/2, which the server refuses before listening.
  std::string ciphers = OpenSSLCipherList(settings.cipherSuites);
  // An empty list leaves OpenSSL's default TLS 1.2 ciphers in place.
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx.get(), ciphers.c_str()) != 1) {
    return textfmt::Errorf("cannot use tls.cipherSuites: %s", tlsbase::OpenSSLErrorText("no cipher"));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  // A session id context is needed for sessions to resume while client certificates are verified.
  SSL_CTX_set_session_id_context(ctx.get(), kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(ctx.get(), httpserver::SelectAlpn, nullptr);

  if (config::GetBoolWithDefault("restapi.client_cert_auth_required", false)) {
    if (auto err = RequireClientCertificates(ctx.get(), required)) return err;
  }
  // The required subject lives as long as the context that checks it.
  settings.tls = std::shared_ptr<SSL_CTX>(ctx.release(), [required](SSL_CTX* c) { SSL_CTX_free(c); });
  settings.notAfter = end->at;
  settings.notAfterText = end->text;
  return settings;
}

}  // namespace https
