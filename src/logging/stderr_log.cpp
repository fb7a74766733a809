/*
 * Builds the whole line first, the local date and time followed by the text and a line break, and
 * then writes it under one process-wide lock so that the lines of concurrent threads never
 * interleave.
 */
#include "logging/stderr_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace logging {

void WriteStderr(std::string_view text) {
  static std::mutex mutex;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line += text;
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(mutex);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0 && errno == EINTR) continue;
    // Any other error, or a write that took no bytes, drops the rest of the line.
    if (w <= 0) return;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace logging
