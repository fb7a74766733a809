#include "extenderutil/cert_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

std::mutex contextMutex;
std::shared_ptr<CertContext> processContext;

std::string ErrnoText(const char* op, const std::string& path, int err) {
  return textfmt::Sprintf("%s %s: %s", op, path, std::strerror(err));
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

CertContext::CertContext(std::string certFileName, std::string keyFileName)
    : CertFileName(std::move(certFileName)),
      KeyFileName(std::move(keyFileName)),
      certCond(std::make_shared<Broadcast>(net::Io().get_executor())) {}

boost::asio::awaitable<std::string> CertContext::GetCSR() {
  std::unique_lock lock(m);
  if (certRequested) {
    while (!certCreated) {
      auto cond = certCond;
      lock.unlock();
      co_await cond->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      lock.lock();
    }
    co_return std::string();
  }
  if (csr.empty()) co_return std::string();
  certRequested = true;
  co_return csr;
}

void CertContext::WriteCertificate(std::string_view certificate, std::string_view /*ca*/) {
  std::lock_guard lock(m);
  if (certCreated) {
    logging::ZETTrace(5, "Certificate already created");
    certCond->close();
    return;
  }
  int certFd = ::open(CertFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (certFd < 0) {
    logging::Fatalf("Failed to create certificate file '%s': %v", CertFileName, ErrnoText("open", CertFileName, errno));
  }
  if (!WriteAll(certFd, certificate)) {
    logging::Fatalf("Failed to write certificate to file '%s': %v", CertFileName,
                    ErrnoText("write", CertFileName, errno));
  }
  int keyFd = ::open(KeyFileName.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // An older key file may be readable by others; the new key must not be.
  if (keyFd < 0 || ::fchmod(keyFd, 0600) != 0) {
    logging::Fatalf("Failed to create private key file '%s': %v", KeyFileName, ErrnoText("open", KeyFileName, errno));
  }
  if (!WriteAll(keyFd, key)) {
    logging::Fatalf("Failed to write private key to file '%s': %v", KeyFileName, ErrnoText("write", KeyFileName, errno));
  }
  certCreated = true;
  ::close(keyFd);
  ::close(certFd);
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
