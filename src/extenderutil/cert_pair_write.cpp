#include "extenderutil/cert_pair.hpp"
#include "extenderutil/staged_file.hpp"

namespace extenderutil {
namespace {

constexpr const char* kCreateCertificate = "Failed to create certificate file '%s': %v";
constexpr const char* kWriteCertificate = "Failed to write certificate to file '%s': %v";
constexpr const char* kCreateKey = "Failed to create private key file '%s': %v";
constexpr const char* kWriteKey = "Failed to write private key to file '%s': %v";

}  // namespace

std::optional<PairWriteFailure> writeCertificatePair(const std::string& certFile, std::string_view certificate,
                                                     const std::string& keyFile, std::string_view key) {
  auto [certStage, certErr] = StagedFile::Create(certFile, 0644, StagedFile::Mode::KeepExisting);
  if (certErr) return PairWriteFailure{kCreateCertificate, certFile, certErr};
  if (auto err = certStage.Write(certificate)) return PairWriteFailure{kWriteCertificate, certFile, err};
  // An older key file may have been readable by others; the new key must not be.
  auto [keyStage, keyErr] = StagedFile::Create(keyFile, 0600, StagedFile::Mode::Exact);
  if (keyErr) return PairWriteFailure{kCreateKey, keyFile, keyErr};
  if (auto err = keyStage.Write(key)) return PairWriteFailure{kWriteKey, keyFile, err};
  // The key goes first, so the new certificate is never on disk without its key.
  if (auto err = keyStage.Commit()) return PairWriteFailure{kWriteKey, keyFile, err};
  if (auto err = certStage.Commit()) return PairWriteFailure{kWriteCertificate, certFile, err};
  return std::nullopt;
}

}  // namespace extenderutil
