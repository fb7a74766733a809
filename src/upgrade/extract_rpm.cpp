/*
 * Runs the upgrade checks on one RPM file in order and stops at the first failure: size limit,
 * lead and header parsing, metadata, signature presence, the rpm tool's digest and signature
 * check, then the name, architecture and version rules. Only after all of these is the payload
 * unpacked into the incoming directory. The file is read whole into the reader, and every later
 * step parses those bytes again. Most failures are logged and returned with text meant for the
 * server.
 */
#include "upgrade/extract_rpm.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "config/config.hpp"
#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"
#include "upgrade/owned_fd.hpp"
#include "upgrade/package_checks.hpp"

namespace upgrade {

errors::Error ExtractRPM(const statusmodel::SystemStats& stats, const std::string& path, std::uint64_t unpackLimit) {
  OwnedFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    auto err = textfmt::Errorf("open %s: %s", path, std::strerror(errno));
    logging::Errorf("Failed to open file: %s. Upgrade aborted.", err);
    return err;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    auto cause = textfmt::Errorf("stat %s: %s", path, std::strerror(errno));
    return textfmt::Errorf("could not stat rpm file: %w", cause);
  }
  auto size = static_cast<std::uint64_t>(st.st_size);
  // Refused before a byte is read: the whole package is held in memory.
  if (size > kMaxPackageBytes) {
    auto err = textfmt::Errorf("Upgrade package of %d bytes is larger than the %d bytes allowed. Upgrade aborted.", size,
                               kMaxPackageBytes);
    logging::Errorf("Failed to open file: %s", err);
    return err;
  }
  auto [reader, readErr] = NewRpmReader(path, file.get(), size);
  if (readErr) {
    logging::Errorf("Failed to open file: %s. Upgrade aborted.", readErr);
    return readErr;
  }
  auto [pkg, pkgErr] = ReadRpmPackage(reader.content.bytes());
  if (pkgErr) {
    logging::Errorf("Failed to read RPM: %s", pkgErr);
    return textfmt::Errorf("RPM extract failed: %s. Upgrade aborted.", pkgErr);
  }
  auto [meta, metaErr] = ReadMetadata(pkg);
  if (metaErr) {
    logging::Errorf("Failed to read metadata: %s. Upgrade aborted.", metaErr);
    return metaErr;
  }
  // PrintHeader's result is not checked, so a tag that is missing or not text only leaves it out
  // of the log.
  PrintHeader(pkg, "Description", 1005);
  PrintHeader(pkg, "Encoding", 5062);
  PrintHeader(pkg, "Compressor", 1125);

  auto [isSigned, signedErr] = IsSigned(reader);
  // With remote_upgrades.require_signature set to false, an unsigned package goes on to the checks
  // below.
  if (!isSigned) {
    logging::Infof("No signature found");
    if (config::GetBoolWithDefault("remote_upgrades.require_signature", true)) {
      // Only a header-only signature adds its reason; a parse error from IsSigned is not repeated
      // in the message.
      std::string why = signedErr.Is(HeaderOnlySignature()) ? ", its payload too: " + signedErr.Message() : "";
      return textfmt::Errorf(
          "The Zirovize requires the RPM to be signed%s. Upgrade aborted. Please use signed RPMs only and ensure that "
          "your extender-config.toml file is up-to-date",
          why);
    }
  }
  if (auto err = VerifyDigestsAndSignature(reader)) return textfmt::Errorf("%s. Upgrade aborted.", err.Message());

  logging::Debugf("Name: %s", meta.Name);
  logging::Debugf("Arch: %s", meta.Arch);
  logging::Debugf("Version: %s", meta.Version);
  if (auto err = CheckPackageRules(meta, stats.Host.KernelArch)) return err;

  // payloadOffset marks where the main header ends, so the payload is every byte after it.
  std::span<const std::uint8_t> payload = reader.content.bytes().subspan(pkg.payloadOffset);
  if (auto err = UnpackPayload(payload, PayloadCompressor(pkg), kIncomingDirectory, unpackLimit)) {
    logging::Errorf("Failed to extract RPM: %s. Upgrade aborted.", err);
    return err;
  }
  return {};
}

}  // namespace upgrade
