/*
 * Reads a file that is to be sent, while hashing it, up to a size fixed when the file was opened.
 * Read uses pread at offset_ and fills each buffer fully unless the size is reached. Once Read
 * returns an empty span, Finish rejects a file that grew or whose size or change time moved, and
 * otherwise returns the hex digest. DigestOf runs that whole sequence.
 */
#include "filetransfer/outgoing_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "textfmt/textfmt.hpp"

namespace filetransfer {

errors::Result<OutgoingFile> OutgoingFile::Open(int dir, std::string_view clean) {
  auto [file, err] = OpenRegular(dir, clean, O_RDONLY);
  if (err) return err;
  return OutgoingFile(std::move(file));
}

errors::Result<std::span<std::uint8_t>> OutgoingFile::Read(std::span<std::uint8_t> buffer) {
  // want is the smaller of the bytes remaining and the buffer size. For example, size 300, offset
  // 256 and a buffer of 256 give 44. At the end want is 0, and an empty span is returned.
  auto want = static_cast<std::size_t>(std::min<std::int64_t>(Size() - offset_, static_cast<std::int64_t>(buffer.size())));
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(file_.fd.get(), buffer.data() + got, want - got, offset_ + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return textfmt::Errorf("read: %s", std::strerror(errno));
    // pread returning 0 before want bytes have arrived means the end of the file came early.
    if (n == 0) return textfmt::Errorf("the file shrank to %d bytes while it was read", offset_ + static_cast<std::int64_t>(got));
    got += static_cast<std::size_t>(n);
  }
  offset_ += static_cast<std::int64_t>(got);
  auto data = buffer.first(got);
  sum_.Add(data);
  return data;
}

errors::Result<std::string> OutgoingFile::Finish() {
  std::uint8_t extra;
  // Any byte found at offset_ means the file is now longer than the size taken at open.
  ssize_t n = ::pread(file_.fd.get(), &extra, 1, offset_);
  if (n > 0) return textfmt::Errorf("the file grew beyond %d bytes while it was read", Size());
  struct stat now {};
  if (::fstat(file_.fd.get(), &now) != 0) return textfmt::Errorf("stat: %s", std::strerror(errno));
  // The change time, unlike the modification time, cannot be set back by the writer.
  if (now.st_size != Size() || now.st_ctim.tv_sec != file_.st.st_ctim.tv_sec ||
      now.st_ctim.tv_nsec != file_.st.st_ctim.tv_nsec) {
    return errors::New("the file changed while it was read");
  }
  return sum_.Hex();
}

errors::Result<std::string> DigestOf(OutgoingFile& file) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  while (true) {
    auto [data, err] = file.Read(buffer);
    if (err) return err;
    if (data.empty()) return file.Finish();
  }
}

}  // namespace filetransfer
