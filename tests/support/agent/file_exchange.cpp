/*
 * Handles a Carrier's file transfers on the server side. Upload sends a file in parts sized by the
 * agent's response. Take records each download offer and queues its index for the Answer thread,
 * which replies with a download ID. Receive gathers a download connection's parts into the offer
 * whose path matches and marks it ended, which WaitEnded counts. All records live in offered_
 * under m_, and cv_ wakes both the answering thread and the waiters.
 */
#include "support/agent/file_exchange.hpp"

#include <algorithm>
#include <utility>

namespace devserver {

namespace proto = extender_protocol;

FileExchange::FileExchange(TransferSide side) : side_(std::move(side)), thread_([this] { Answer(); }) {}

void FileExchange::Stop() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

UploadOutcome FileExchange::Upload(const std::string& dialID, const std::string& filename,
                                   std::span<const std::uint8_t> content) {
  std::string uploadID;
  {
    std::lock_guard lock(m_);
    // Upload IDs run up-1, up-2, and so on, one per call.
    uploadID = "up-" + std::to_string(++uploads_);
  }
  proto::CarrierFileUploadRequest request{proto::CarrierVersion, dialID, filename,
                                          static_cast<std::int64_t>(content.size()), Sha256Of(content), uploadID, ""};
  auto parts = [&](const proto::CarrierFileUploadResponse& response) {
    // A MaxBufferSize of zero or below still gives parts of 1 byte.
    auto partSize = static_cast<std::size_t>(std::max<std::int64_t>(1, response.MaxBufferSize));
    return UploadParts(content, partSize, filename);
  };
  return devserver::Upload(side_, request, parts);
}

bool FileExchange::Take(const Frame& frame) {
  proto::CarrierFileDownloadRequest offer;
  if (frame.number != proto::MSG_CARRIER_FILE_DOWNLOAD_REQUEST || secsh::Unmarshal(frame.payload, offer)) return false;
  std::lock_guard lock(m_);
  pending_.push_back(offered_.size());
  // The first offer is index 0 with download ID dl-1. The deque keeps earlier records in place, so
  // Answer's reference survives later offers.
  offered_.push_back({std::move(offer), "dl-" + std::to_string(offered_.size() + 1), {}, false});
  cv_.notify_all();
  return true;
}

void FileExchange::Answer() {
  std::unique_lock lock(m_);
  while (true) {
    cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    auto& file = offered_[pending_.front()];
    pending_.pop_front();
    proto::CarrierFileDownloadResponse response{proto::CarrierVersion, file.offer.ID, file.offer.Filename,
                                                file.downloadID, ""};
    // The lock is released while sending so that Take and Receive are not held up.
    lock.unlock();
    side_.sendControl(proto::MSG_CARRIER_FILE_DOWNLOAD_RESPONSE, Encode(response));
    lock.lock();
  }
}

OfferedFile* FileExchange::FindByPath(const std::string& path) {
  for (auto& file : offered_) {
    if ("filedownload/" + file.offer.ID + "/" + file.downloadID == path) return &file;
  }
  return nullptr;
}

asio::awaitable<void> FileExchange::Receive(std::shared_ptr<Peer> peer, std::string path) {
  Downloaded download;
  // What follows the last part, or is no part, is not the file's: it is read and left.
  while (true) {
    auto received = co_await peer->Read();
    if (received.ec) break;
    AddDownloadPart(download, received.data);
  }
  std::lock_guard lock(m_);
  // A path that matches no offer leaves the download unrecorded, and waiters are still woken.
  if (auto* file = FindByPath(path)) {
    file->download = std::move(download);
    file->ended = true;
  }
  cv_.notify_all();
}

std::vector<OfferedFile> FileExchange::Offered() const {
  std::lock_guard lock(m_);
  return {offered_.begin(), offered_.end()};
}

bool FileExchange::WaitEnded(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout,
                      [&] { return static_cast<std::size_t>(std::count_if(offered_.begin(), offered_.end(),
                                                                          [](const auto& f) { return f.ended; })) >= n; });
}

}  // namespace devserver
