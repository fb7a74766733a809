/*
 * Writes a file that the server pushes in numbered parts, beneath the transfer directory. Store is
 * the only entry point. It checks order and limits, marks the path as received in the Notifier,
 * and opens the file either with truncation on part 1 or for appending on a later part when no
 * descriptor is held. Bytes go to the descriptor and into a running SHA-256. On the last part,
 * finish compares that digest with the expected hash and only logs a mismatch. Parts must reach
 * one object in order, because nextPart_, received_ and the descriptor carry over between calls.
 */
#include "filetransfer/incoming_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "filetransfer/transfer_owner.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {

namespace proto = extender_protocol;

IncomingFile::IncomingFile(Notifier& files, std::string transferDir, std::string clean, std::string expectedHash,
                           TransferLimits limits)
    : files_(files),
      transferDir_(std::move(transferDir)),
      clean_(std::move(clean)),
      path_(FullPath(transferDir_, clean_)),
      expectedHash_(std::move(expectedHash)),
      limits_(limits) {}

// Counts every earlier part as full. For example, part 3 of 100 bytes with a 1024-byte buffer
// counts 2*1024+100 = 2148 bytes. That total is divided by elapsed seconds and by 1024, then
// rounded to kB/s; the result is 0 when no time has passed.
long long IncomingFile::averageRate(const proto::CarrierFileUpload& part) const {
  double bytes = (static_cast<double>(part.PartNumber) - 1) * static_cast<double>(limits_.maxBufferSize) +
                 static_cast<double>(part.Data.size());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (seconds <= 0) return 0;
  return std::llround(bytes / seconds / 1024);
}

// Any failure returns with file_ still empty, so the next part with data tries to open again.
void IncomingFile::open(bool truncate) {
  auto [dir, dirErr] = OpenDirectory(transferDir_);
  if (dirErr) {
    logging::Errorf("%s", dirErr);
    return;
  }
  std::string parentPath(upgrade::DirName(clean_));
  DirectoryMade made = [this](int fd, const std::string& clean) {
    logging::Debugf("Directory missing, creating %s", textfmt::Clip(FullPath(transferDir_, clean)));
    GiveToTransferOwner(fd, FullPath(transferDir_, clean));
  };
  // Each missing directory between the transfer directory and the file is made with mode 0770 and
  // handed to the transfer owner through the callback.
  auto [parent, parentErr] = OpenDirBeneath(dir.get(), parentPath, 0770, &made);
  if (parentErr) {
    logging::Errorf("%s", parentErr);
    return;
  }
  auto [file, fileErr] = OpenForWriting(parent.get(), upgrade::BaseName(clean_), 0664, truncate);
  if (fileErr) {
    logging::Errorf("%s", fileErr);
    return;
  }
  // When appending, the offset moves to the end, so new bytes follow whatever the file already
  // holds instead of overwriting it.
  if (!truncate && ::lseek(file.fd.get(), 0, SEEK_END) < 0) {
    logging::Errorf("%s", textfmt::Errorf("seek %s: %s", textfmt::Clip(path_), std::strerror(errno)));
    return;
  }
  file_ = std::move(file);
}

// Loops because write may accept fewer bytes than asked. Only the bytes the kernel took enter the
// digest, so a write that stops early leaves the final digest short of the part.
void IncomingFile::write(const std::vector<std::uint8_t>& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file_->fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      logging::Errorf("%s", textfmt::Errorf("write %s: %s", textfmt::Clip(path_), std::strerror(errno)));
      break;
    }
    written_.Add(std::span(data.data() + done, static_cast<std::size_t>(n)));
    done += static_cast<std::size_t>(n);
  }
}

void IncomingFile::finish() {
  logging::Infof("All parts received. Finishing file transfer.");
  std::string sum = written_.Hex();
  logging::Debugf("File hash: %s", sum);
  files_.TouchClientFile(path_, true);
  if (sum != expectedHash_) logging::Errorf("File hash does not match! %s != %s", sum, textfmt::Clip(expectedHash_));
}

bool IncomingFile::Store(const proto::CarrierFileUpload& part) {
  // A gap or a repeat ends the transfer; for example, part 3 arriving after part 1 returns false
  // without advancing nextPart_.
  if (part.PartNumber != nextPart_) {
    logging::Errorf("Upload of %s out of order: got part number %d, expected %d", textfmt::Clip(path_), part.PartNumber,
                    nextPart_);
    return false;
  }
  ++nextPart_;
  // An error part still uses up its number. The transfer goes on unless that part was flagged as
  // the last.
  if (!part.ErrorMsg.empty()) {
    logging::Errorf("Download failed: %s", textfmt::Clip(part.ErrorMsg));
    return !part.LastMessage;
  }
  auto size = static_cast<std::int64_t>(part.Data.size());
  // The part is checked before it is added to the running total, so an oversized part never counts
  // toward maxFileSize.
  if (size > limits_.maxBufferSize) {
    logging::Errorf("Upload part %d of %s too large: %d bytes. Maximum part size: %d bytes. Upload cancelled.",
                    part.PartNumber, textfmt::Clip(path_), size, limits_.maxBufferSize);
    return false;
  }
  received_ += size;
  // received_ already includes this part, so the logged figure subtracts it to show the size
  // reached before this part.
  if (received_ > limits_.maxFileSize) {
    logging::Errorf("File %s too large: more than %d bytes. Maximum size limit: %d bytes. Upload cancelled.",
                    textfmt::Clip(path_), received_ - size, limits_.maxFileSize);
    return false;
  }
  // The path is marked as received before any byte is written, so a session watch that sees the
  // file appear does not offer it back.
  files_.TouchClientFile(path_, true);
  long long rate = averageRate(part);
  if (part.PartNumber == 1) {
    logging::Debugf("New file %s (%v bytes). Max filesize: %d (avg %d kB/s)", textfmt::Clip(part.Filename),
                    part.Data.size(), part.Filesize, rate);
    open(true);
    if (file_) write(part.Data);
    // A file sent whole in its first part has no digest check.
    return !part.LastMessage;
  }
  // An empty later part only advances the order. Whether or not it carries data, the last part
  // triggers finish.
  if (!part.Data.empty()) {
    logging::Debugf("Part %d/%d (%v bytes). Max filesize: %d. (avg %d kB/s)", part.PartNumber, part.TotalParts,
                    part.Data.size(), part.Filesize, rate);
    if (!file_) open(false);
    if (!file_) return !part.LastMessage;
    write(part.Data);
  }
  if (part.LastMessage) finish();
  return !part.LastMessage;
}

}  // namespace filetransfer
