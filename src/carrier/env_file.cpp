/*
 * Makes and clears the files that hand a container its environment. EnvFile::Create picks a random
 * name under a shared prefix and opens it exclusively with mode 0600, so no existing file or link
 * is ever opened; the destructor closes and unlinks it. RemoveStaleEnvFiles deletes, at start,
 * every entry still bearing the prefix.
 */
#include "carrier/env_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

// Only a name collision (EEXIST) uses up an attempt; any other open error ends Create at once.
constexpr int kEnvFileNameAttempts = 10000;
constexpr std::string_view kEnvFilePrefix = ".envfile-";

// Eight random bytes as 16 lowercase hex digits, high nibble first (0xA7 gives "a7"); empty when
// RAND_bytes fails.
std::string randomEnvFileSuffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
  return out;
}

}  // namespace

void RemoveStaleEnvFiles(const std::string& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // On success fdopendir takes over fd, which closedir then closes; fd is closed by hand only when
  // fdopendir fails.
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!dir) {
    // A missing directory fails the launches, which say so.
    if (errno != ENOENT) logging::Errorf("open %s: %s", directory, std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // Matches the prefix alone, not the length of the random suffix.
    if (!std::string_view(entry->d_name).starts_with(kEnvFilePrefix)) continue;
    // The entry itself, whatever it is or leads to.
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) {
      logging::Infof("Removed the environment file %s/%s of a launch cut short", directory, entry->d_name);
    } else {
      logging::Errorf("Cannot remove the environment file %s/%s: %s", directory, entry->d_name, std::strerror(errno));
    }
  }
  ::closedir(dir);
}

errors::Result<std::unique_ptr<EnvFile>> EnvFile::Create(const std::string& directory) {
  for (int attempt = 0; attempt < kEnvFileNameAttempts; ++attempt) {
    std::string suffix = randomEnvFileSuffix();
    if (suffix.empty()) return errors::New("no random source for the environment file's name");
    std::string path = directory + "/" + std::string(kEnvFilePrefix) + suffix;
    // O_EXCL with O_CREAT fails on any existing name, a symbolic link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::unique_ptr<EnvFile>(new EnvFile(std::move(path), fd));
    if (errno != EEXIST) return textfmt::Errorf("open %s: %s", path, std::strerror(errno));
  }
  return textfmt::Errorf("pattern %s/.envfile-*: no unused name found", directory);
}

EnvFile::~EnvFile() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

// Repeats after partial writes and EINTR until every byte is written.
errors::Error EnvFile::Write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return textfmt::Errorf("write %s: %s", path_, std::strerror(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace carrier
