/*
 * Reads a whole file by calling read() until it returns 0, rather than trusting a size reported up
 * front. Open and read failures become errors that name the path.
 */
#include "misc/text/read_text_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "textfmt/textfmt.hpp"

namespace misc {

errors::Result<std::string> ReadTextFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, textfmt::Errorf("open %s: %s", path.string(), std::strerror(errno))};
  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // An interrupted read consumed nothing, so it is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int saved = errno;
      ::close(fd);
      return {{}, textfmt::Errorf("read %s: %s", path.string(), std::strerror(saved))};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return {std::move(text), {}};
}

}  // namespace misc
