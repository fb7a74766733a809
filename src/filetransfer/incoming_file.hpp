#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "digest/sha256_stream.hpp"
#include "extender_protocol/carrier_files.hpp"
#include "filetransfer/confined.hpp"
#include "filetransfer/file_table.hpp"

namespace filetransfer {

// Limits of a transfer, as the agent states them to the server.
struct TransferLimits {
  std::int64_t maxBufferSize = 0;  // bytes per part
  std::int64_t maxFileSize = 0;    // bytes per file
};

// A file that the server sends into the transfer directory, part after part. The file is created
// once and written through that one descriptor, so nothing that the container does to the name
// between parts can redirect a write. Its digest is taken from the bytes as they are written.
// Blocking: every call runs on the blocking pool.
class IncomingFile {
 public:
  // `clean` is the destination relative to the transfer directory (DestinationBeneath); `files`
  // learns that the file came from the server.
  IncomingFile(Notifier& files, std::string transferDir, std::string clean, std::string expectedHash,
               TransferLimits limits);

  // Stores one part; false when the transfer is to end here (the last part, or a part that
  // breaks the order or the limits). Write failures are logged and the transfer goes on.
  bool Store(const extender_protocol::CarrierFileUpload& part);

  const std::string& Path() const { return path_; }

 private:
  // Opens the destination, making its directories; logged on failure.
  void open(bool truncate);
  void write(const std::vector<std::uint8_t>& data);
  long long averageRate(const extender_protocol::CarrierFileUpload& part) const;
  void finish();

  Notifier& files_;
  const std::string transferDir_;
  const std::string clean_;
  const std::string path_;
  const std::string expectedHash_;
  const TransferLimits limits_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::uint32_t nextPart_ = 1;
  std::int64_t received_ = 0;
  std::optional<RegularFile> file_;
  digest::Sha256 written_;
};

}  // namespace filetransfer
