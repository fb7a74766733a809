/*
 * Replaces a file atomically. Create opens a uniquely named temporary file beside the target,
 * Write puts the data in it and flushes it, and Commit closes it, renames it over the target and
 * flushes the directory. Until Commit succeeds, the object owns the temporary file and removes it
 * when it is discarded, moved over or destroyed.
 */
#include "extenderutil/staged_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

errors::Error ErrnoError(const char* op, const std::string& path) {
  return textfmt::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

std::string RandomSuffix() {
  // getrandom rather than std::random_device: the C++ runtime linked into the programs would take
  // the latter from a newer C library than the package asks for.
  static thread_local std::mt19937 random([] {
    unsigned seed = 0;
    // A short or failed getrandom falls back to the process id as the seed; each thread seeds its
    // generator once.
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) seed = static_cast<unsigned>(::getpid());
    return seed;
  }());
  // Always eight lowercase hex digits, the form that RemoveLeftovers looks for.
  return textfmt::Sprintf("%08x", static_cast<unsigned>(random()));
}

errors::Error SyncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", dir);
  errors::Error err;
  // Flushing the directory makes the rename itself survive a crash.
  if (::fsync(fd) != 0) err = ErrnoError("fsync", dir);
  ::close(fd);
  return err;
}

// Temporary files of `path` that a crash left behind: they may hold a private key.
void RemoveLeftovers(const std::string& path) {
  std::filesystem::path target(path);
  std::string prefix = target.filename().string() + ".tmp-";
  std::error_code ec;
  std::filesystem::directory_iterator dir(target.has_parent_path() ? target.parent_path() : ".", ec);
  for (; !ec && dir != std::filesystem::directory_iterator(); dir.increment(ec)) {
    std::string name = dir->path().filename().string();
    // Only names of exactly this form are removed; an error while reading the directory just ends
    // the sweep.
    if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    ::unlink(dir->path().c_str());
  }
}

}  // namespace

errors::Result<StagedFile> StagedFile::Create(std::string path, mode_t mode, Mode rule) {
  RemoveLeftovers(path);
  struct stat existing;
  // The existing mode is read before the temporary file is made; when there is no existing file,
  // KeepExisting leaves the umask-reduced mode.
  bool keep = rule == Mode::KeepExisting && ::stat(path.c_str(), &existing) == 0;
  for (int attempt = 0;; ++attempt) {
    std::string temporary = path + ".tmp-" + RandomSuffix();
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    // O_EXCL fails on a name that is already taken, so a clashing suffix is drawn again, up to 100
    // times.
    if (fd < 0 && errno == EEXIST && attempt < 100) continue;
    if (fd < 0) return ErrnoError("open", temporary);
    StagedFile file(std::move(path), std::move(temporary), fd);
    if (keep || rule == Mode::Exact) {
      // fchmod is needed because open applies the umask; 07777 keeps the permission and special
      // bits. On failure, the destructor of file removes the temporary.
      if (::fchmod(fd, keep ? existing.st_mode & 07777 : mode) != 0) return ErrnoError("chmod", file.temporary_);
    }
    return file;
  }
}

StagedFile::StagedFile(std::string path, std::string temporary, int fd)
    : path_(std::move(path)), temporary_(std::move(temporary)), fd_(fd) {}

// The new object's members start empty, so the assignment's Discard has nothing to close or
// remove.
StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    temporary_ = std::move(other.temporary_);
    fd_ = std::exchange(other.fd_, -1);
    // Cleared because a moved-from string need not be empty, and the source must not remove the
    // file it handed over.
    other.temporary_.clear();
  }
  return *this;
}

StagedFile::~StagedFile() { Discard(); }

void StagedFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  fd_ = -1;
  temporary_.clear();
}

errors::Error StagedFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrnoError("write", temporary_);
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd_) != 0) return ErrnoError("fsync", temporary_);
  return {};
}

errors::Error StagedFile::Commit() {
  // fd_ is reset first so Discard never closes it twice; if close or rename fails, temporary_ is
  // kept, so the destructor still removes the temporary file.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError("close", temporary_);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    return textfmt::Errorf("rename %s %s: %s", temporary_, path_, std::strerror(errno));
  }
  temporary_.clear();
  return SyncDirectoryOf(path_);
}

}  // namespace extenderutil
