/*
 * Hashes a file by reading it in 64 KiB pieces into Sha256 and returning the hex digest. Open and
 * read failures are logged and returned as errors that name the path.
 */
#include "digest/sha256_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "digest/sha256_stream.hpp"
#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace digest {
namespace {

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

errors::Result<std::string> SHA256HexForFile(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_CLOEXEC keeps the descriptor
  // out of child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    auto err = textfmt::Errorf("open %s: %s", path, std::strerror(errno));
    logging::Errorf("ERROR: Failed to open file: %s", textfmt::Clip(err.Message()));
    return err;
  }
  // Closes the descriptor on every return below.
  FdCloser closer{fd};
  Sha256 sum;
  std::array<std::uint8_t, 64 * 1024> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = textfmt::Errorf("read %s: %s", path, std::strerror(errno));
      logging::Errorf("ERROR: Failed to hash file: %s", textfmt::Clip(err.Message()));
      return err;
    }
    if (n == 0) break;
    sum.Add(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  return sum.Hex();
}

}  // namespace digest
