#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/file_transfers.hpp"

// The server's side of a Carrier's file transfers as the whole agent meets it: files sent into a
// web-application session's download directory, and the files that the agent offers from there,
// each answered and received whole.
namespace devserver {

// A file that the agent offered, and what came of it.
struct OfferedFile {
  extender_protocol::CarrierFileDownloadRequest offer;
  std::string downloadID;
  Downloaded download;
  // The agent opened the download connection and has closed it.
  bool ended = false;
};

class FileExchange {
 public:
  explicit FileExchange(TransferSide side);
  ~FileExchange() { Stop(); }
  FileExchange(const FileExchange&) = delete;
  FileExchange& operator=(const FileExchange&) = delete;

  // Ends the answering thread; offers from now on are only recorded.
  void Stop();

  // Sends `content` to `filename` (below the transfer directory; a session's files begin with its
  // container session) for the web-application dial `dialID`, in parts of the size that the agent
  // asks for in its response.
  UploadOutcome Upload(const std::string& dialID, const std::string& filename, std::span<const std::uint8_t> content);

  // Takes a frame the agent sent on a control connection; false when it is not an offer. Offers
  // are answered from a thread of its own, as a test thread would write.
  bool Take(const Frame& frame);
  // Serves a download connection at `path` on the server's thread: the parts go to its offer.
  asio::awaitable<void> Receive(std::shared_ptr<Peer> peer, std::string path);

  // Every offer so far, in order.
  std::vector<OfferedFile> Offered() const;
  // True once `n` offers have ended.
  bool WaitEnded(std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Answer();
  OfferedFile* FindByPath(const std::string& path);

  TransferSide side_;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  int uploads_ = 0;
  std::deque<OfferedFile> offered_;
  std::deque<std::size_t> pending_;  // offers to answer, by index
  std::thread thread_;               // last: it starts once the members above exist
};

}  // namespace devserver
