#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace https {

// What the listener's start checks give: the TLS server context and the certificate's end.
struct ServerSettings {
  std::shared_ptr<SSL_CTX> tls;
  std::vector<std::uint16_t> cipherSuites;
  std::chrono::sys_seconds notAfter;
  // "2030-01-02 03:04:05 +0000 UTC"
  std::string notAfterText;
};

// The start checks of the listener in their order, each failure worded for the operator; reads
// the files and the settings. Blocking.
errors::Result<ServerSettings> PrepareServerSettings(const std::string& address, const std::string& certFile,
                                                     const std::string& keyFile);

}  // namespace https
