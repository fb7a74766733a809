#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "secsh/pkix_name.hpp"

namespace extenderutil {

// The agent's certificate enrolment: one key pair and CSR made at start, handed to the first
// connection that asks; the others wait until the issued certificate has been written.
class CertContext {
 public:
  CertContext(std::string certFileName, std::string keyFileName);

  const std::string CertFileName;
  const std::string KeyFileName;

  // Makes a 2048-bit RSA key and a CSR for the subject and alternative names. Called once,
  // before any connection starts.
  errors::Error RequestCertificate(const secsh::Name* subject, const std::vector<std::string>& altNames);

  // The CSR for exactly one caller; every later caller gets empty text once the certificate
  // has been written. Without a CSR, empty text at once.
  boost::asio::awaitable<std::string> GetCSR();

  // Writes the issued certificate and the new key on the blocking pool, then releases the
  // callers waiting in GetCSR. The CA text is not used. Any failure ends the process.
  boost::asio::awaitable<void> WriteCertificate(std::string certificate, std::string ca);

  // Whether the certificate on disk may be kept; see cert_validation.hpp. `insecure` skips the
  // verification of the CA list server (tls.insecure).
  boost::asio::awaitable<errors::Error> CheckCertificateValidity(std::string caListURL, std::string trustAnchors,
                                                                 std::string agentName, bool insecure) const;

 private:
  using Broadcast = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex m;
  bool certCreated = false;
  bool certWriting = false;
  bool certRequested = false;
  // Closed once the certificate is written: every pending and later wait ends at once.
  std::shared_ptr<Broadcast> certCond;
  std::string csr;
  std::string key;
};

// The process-wide context, replaced on each start-up attempt.
void SetCertContext(std::shared_ptr<CertContext> context);
std::shared_ptr<CertContext> GetCertContext();

// True when a status query on each path succeeds.
bool checkIfHTTPSCertificatesExist(const std::string& certFile, const std::string& keyFile);

}  // namespace extenderutil
