#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

// The agent's certificate and private key as stored on disk.
namespace extenderutil {

// Why writing the pair failed: the log text of the failed step, the file it names and the error.
struct PairWriteFailure {
  const char* format;  // "... '%s': %v"
  std::string path;
  errors::Error err;
};

// Replaces both files so that a crash leaves the old pair, the new pair, or the new key beside
// the old certificate, which start-up sees as a mismatch. The certificate keeps the mode of the
// file it replaces (0644 for a new one), the key is 0600. Blocks on disk writes.
std::optional<PairWriteFailure> writeCertificatePair(const std::string& certFile, std::string_view certificate,
                                                     const std::string& keyFile, std::string_view key);

// No error when the key file holds the private key of the certificate file's public key.
errors::Error checkStoredKeyMatches(const std::string& certFile, const std::string& keyFile);

}  // namespace extenderutil
