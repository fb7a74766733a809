#include "upgrade/rpm_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "textfmt/textfmt.hpp"

namespace upgrade {

errors::Result<RpmReader> NewRpmReader(std::string path, int fd, std::uint64_t size) {
  RpmReader reader{std::move(path), {}};
  // The size is the file's own, but a file larger than memory must not end the process.
  try {
    reader.content.resize(size);
  } catch (const std::bad_alloc&) {
    return textfmt::Errorf("could not hold %d bytes of %s in memory", size, reader.filePath);
  } catch (const std::length_error&) {
    return textfmt::Errorf("could not hold %d bytes of %s in memory", size, reader.filePath);
  }
  if (reader.filePath.empty()) return reader;
  std::uint64_t filled = 0;
  while (filled < size) {
    ssize_t n = ::read(fd, reader.content.data() + filled, size - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return textfmt::Errorf("read %s: %s", reader.filePath, std::strerror(errno));
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
  }
  if (filled < size) {
    return textfmt::Errorf("short read of %s: %d of %d bytes", reader.filePath, filled, size);
  }
  return reader;
}

}  // namespace upgrade
