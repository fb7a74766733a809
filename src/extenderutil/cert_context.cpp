/*
 * Hands one CSR to the first connection that asks and makes the rest wait until WriteCertificate
 * has stored the issued pair off the event loop, published its expiry and closed the broadcast
 * channel. Three flags under one mutex track the request, a write in progress and completion.
 * RequestCertificate must fill the CSR and key beforehand.
 */
#include "extenderutil/cert_context.hpp"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "extenderutil/cert_expiry.hpp"
#include "extenderutil/cert_pair.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"

namespace extenderutil {
namespace {

std::mutex contextMutex;
std::shared_ptr<CertContext> processContext;

}  // namespace

CertContext::CertContext(std::string certFileName, std::string keyFileName)
    : CertFileName(std::move(certFileName)),
      KeyFileName(std::move(keyFileName)),
      certCond(std::make_shared<Broadcast>(net::Io().get_executor())) {}

boost::asio::awaitable<std::string> CertContext::GetCSR() {
  std::unique_lock lock(m);
  if (certRequested) {
    while (!certCreated) {
      // The copy keeps the channel alive while the lock is released for the wait.
      auto cond = certCond;
      lock.unlock();
      // A receive on the closed channel completes at once with an error, so the loop rechecks
      // certCreated instead of counting on a message.
      co_await cond->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      lock.lock();
    }
    co_return std::string();
  }
  // Without a CSR the request flag stays unset, so later callers also return at once instead of
  // waiting.
  if (csr.empty()) co_return std::string();
  certRequested = true;
  co_return csr;
}

boost::asio::awaitable<void> CertContext::WriteCertificate(std::string certificate, std::string /*ca*/) {
  {
    std::lock_guard lock(m);
    if (certCreated || certWriting) {
      logging::ZETTrace(5, "Certificate already created");
      if (certCreated) certCond->close();
      co_return;
    }
    certWriting = true;
  }
  // The key is set once before any connection starts; nothing changes it while this runs.
  auto failure = co_await net::OnBlockingPool(
      [&] { return writeCertificatePair(CertFileName, certificate, KeyFileName, key); });
  if (failure) logging::Fatalf(failure->format, failure->path, failure->err);
  publishCertificateExpiry(certificate);
  std::lock_guard lock(m);
  // Set before closing and under the same lock, so every waiter that relocks sees it and leaves
  // its loop.
  certCreated = true;
  certCond->close();
}

void SetCertContext(std::shared_ptr<CertContext> context) {
  std::lock_guard lock(contextMutex);
  processContext = std::move(context);
}

std::shared_ptr<CertContext> GetCertContext() {
  std::lock_guard lock(contextMutex);
  return processContext;
}

bool checkIfHTTPSCertificatesExist(const std::string& certFile, const std::string& keyFile) {
  struct stat st;
  return ::stat(certFile.c_str(), &st) == 0 && ::stat(keyFile.c_str(), &st) == 0;
}

}  // namespace extenderutil
