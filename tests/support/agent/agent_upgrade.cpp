/*
 * Builds and sends the upgrade upload of an agent package. readPackage loads the file once, and
 * requestFor describes it by its size, lowercase SHA-256 hex and the host's machine architecture.
 * partOf slices the same bytes into numbered parts. PushUpgrade sends the request on a control
 * connection, waits through RequestUpgrade for the agent's response, and sends the parts in order
 * only after an empty ErrorMsg. UpgradeRequestFor and UpgradeParts return the same messages
 * without sending them.
 */
#include <openssl/sha.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "support/agent/agent_server.hpp"
#include "support/server_frames.hpp"

namespace devserver {
namespace {

namespace proto = extender_protocol;

// Writes each digest byte high nibble first, giving 64 lowercase hex characters.
std::string sha256Hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), sum);
  std::string hex;
  for (unsigned char b : sum) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

// A file whose size cannot be read yields no bytes, so it is described as an empty package.
std::vector<std::uint8_t> readPackage(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::vector<std::uint8_t> bytes(size);
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

proto::UpgradeUploadRequest requestFor(const std::string& package, const std::vector<std::uint8_t>& bytes,
                                       const std::string& uploadID) {
  utsname uts{};
  ::uname(&uts);
  proto::UpgradeUploadRequest request;
  request.Version = proto::StatusVersion;
  request.Filename = std::filesystem::path(package).filename().string();
  request.Filesize = static_cast<std::int64_t>(bytes.size());
  request.Arch = uts.machine;
  request.ComponentVersion = "37.0.0";
  request.Hash = sha256Hex(bytes);
  request.UploadID = uploadID;
  return request;
}

// Rounds up and never returns fewer than one: 10 bytes in parts of 4 give (10 + 3) / 4 = 3, and an
// empty package still gives one part.
std::uint32_t partCount(std::size_t size, std::size_t partSize) {
  return static_cast<std::uint32_t>(std::max<std::size_t>(1, (size + partSize - 1) / partSize));
}

proto::UpgradeFileUpload partOf(const std::string& package, const std::vector<std::uint8_t>& bytes,
                                const std::string& uploadID, std::size_t partSize, std::uint32_t index) {
  std::uint32_t total = partCount(bytes.size(), partSize);
  proto::UpgradeFileUpload part;
  part.Version = proto::StatusVersion;
  // Part numbers count from 1, and only the last index marks LastMessage.
  part.PartNumber = index + 1;
  part.TotalParts = total;
  part.LastMessage = index + 1 == total;
  part.Filesize = static_cast<std::int64_t>(bytes.size());
  part.UploadID = uploadID;
  part.Filename = std::filesystem::path(package).filename().string();
  // Clamps both ends to the data: with 10 bytes, parts of 4 and index 2, the slice is bytes 8 to
  // 10, and an empty package gives one empty part.
  std::size_t from = std::min(bytes.size(), index * partSize);
  part.Data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + partSize)));
  return part;
}


}  // namespace

proto::UpgradeUploadRequest AgentServer::UpgradeRequestFor(const std::string& package, const std::string& uploadID) {
  return requestFor(package, readPackage(package), uploadID);
}

std::vector<proto::UpgradeFileUpload> AgentServer::UpgradeParts(const std::string& package,
                                                                const std::string& uploadID, std::size_t partSize) {
  auto bytes = readPackage(package);
  std::vector<proto::UpgradeFileUpload> parts;
  for (std::uint32_t i = 0; i < partCount(bytes.size(), partSize); ++i) {
    parts.push_back(partOf(package, bytes, uploadID, partSize, i));
  }
  return parts;
}

std::optional<proto::UpgradeUploadResponse> AgentServer::RequestUpgrade(const std::string& service,
                                                                       const proto::UpgradeUploadRequest& request,
                                                                       std::chrono::milliseconds timeout) {
  // The response count is taken before sending, so a response that arrives before the wait begins
  // is still counted. With two stored responses, the call waits for a third and returns index 2.
  std::size_t before = 0;
  {
    std::lock_guard lock(m_);
    before = upgradeResponses_.size();
  }
  if (!SendControl(service, proto::MSG_UPGRADE_UPLOAD_REQUEST, Encode(request))) return std::nullopt;
  std::unique_lock lock(m_);
  if (!cv_.wait_for(lock, timeout, [&] { return upgradeResponses_.size() > before; })) return std::nullopt;
  return upgradeResponses_[before];
}

// Returns nothing when the agent does not answer or a send fails, the agent's ErrorMsg when it
// refuses, and an empty string once every part has been sent.
std::optional<std::string> AgentServer::PushUpgrade(const std::string& service, const std::string& package,
                                                    std::size_t partSize) {
  // The process id gives the request and every part the same upload ID.
  const std::string uploadID = "upload-" + std::to_string(::getpid());
  auto bytes = readPackage(package);
  auto response = RequestUpgrade(service, requestFor(package, bytes, uploadID));
  if (!response) return std::nullopt;
  if (!response->ErrorMsg.empty()) return response->ErrorMsg;
  for (std::uint32_t i = 0; i < partCount(bytes.size(), partSize); ++i) {
    auto frame = Encode(partOf(package, bytes, uploadID, partSize, i));
    if (!SendControl(service, proto::MSG_UPGRADE_FILE_UPLOAD, frame)) return std::nullopt;
  }
  return std::string();
}

}  // namespace devserver
