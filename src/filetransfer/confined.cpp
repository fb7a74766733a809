/*
 * Turns server-given names into clean relative paths and opens what they name beneath a held
 * transfer directory, through descriptors only. Every open goes through upgrade::OpenBeneath from
 * a directory descriptor, one component at a time for directories. Regular files are reached with
 * O_PATH, checked by fstat for type and link count, and reopened through /proc/self/fd so the
 * checked inode is the one used. Open errors become messages naming the clipped clean path.
 */
#include "filetransfer/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "misc/files/files.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

errors::Error openFailure(std::string_view clean, int error) {
  // ELOOP and EXDEV get their own wording; any other errno is reported through strerror.
  if (error == ELOOP) return textfmt::Errorf("open %s: a symbolic link is on the way", textfmt::Clip(clean));
  if (error == EXDEV) return textfmt::Errorf("open %s: leads out of the directory", textfmt::Clip(clean));
  return textfmt::Errorf("open %s: %s", textfmt::Clip(clean), std::strerror(error));
}

// Each component of a clean path is a name: neither empty, "." nor "..".
bool onlyNames(std::string_view clean) {
  // "a/b" yields parts "a" and "b" and passes; "a//b", "a/" and "./a" each produce an empty or "."
  // part and fail.
  while (true) {
    auto slash = clean.find('/');
    std::string_view part = clean.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    clean.remove_prefix(slash + 1);
  }
}

std::string_view withoutTrailingSlashes(std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  return dir;
}

}  // namespace

errors::Result<std::string> DestinationBeneath(std::string_view filename) {
  if (filename.find('\0') != std::string_view::npos) return errors::New("file name holds a NUL byte");
  while (filename.starts_with('/')) filename.remove_prefix(1);
  auto clean = upgrade::CleanEntryPath(filename);
  if (!clean) return textfmt::Errorf("%s leads out of the transfer directory", textfmt::Clip(filename));
  std::string sanitized = misc::SanitizeFileName(*clean);
  // Sanitizing may leave empty or dot components, so the check runs on its result.
  if (!onlyNames(sanitized)) return textfmt::Errorf("%s names no file", textfmt::Clip(filename));
  return sanitized;
}

std::string FullPath(std::string_view transferDir, std::string_view clean) {
  // "/data/" with "a/b" gives "/data/a/b"; "/" stays "/", so the result is "/a/b" with no doubled
  // slash.
  std::string full(withoutTrailingSlashes(transferDir));
  if (!full.ends_with('/')) full += '/';
  full += clean;
  return full;
}

std::optional<std::string> RelativeInside(std::string_view transferDir, std::string_view full) {
  if (full.find('\0') != std::string_view::npos || !full.starts_with('/') || !transferDir.starts_with('/')) {
    return std::nullopt;
  }
  // Both paths lose their leading slash before cleaning, so each is compared in the same relative
  // form.
  auto dir = upgrade::CleanEntryPath(withoutTrailingSlashes(transferDir).substr(1));
  auto path = upgrade::CleanEntryPath(full.substr(1));
  if (!dir || !path) return std::nullopt;
  // A directory that cleans to "." admits every path except itself.
  if (*dir == ".") return *path == "." ? std::nullopt : path;
  // The trailing slash keeps "data2/x" from matching "data"; "data/x" yields "x".
  if (!path->starts_with(*dir + "/")) return std::nullopt;
  return path->substr(dir->size() + 1);
}

errors::Result<OwnedFd> OpenDirectory(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return textfmt::Errorf("open %s: %s", path, std::strerror(errno));
  return fd;
}

errors::Result<OwnedFd> OpenDirBeneath(int dir, std::string_view clean, mode_t mode, const DirectoryMade* made) {
  // A fresh descriptor of `dir` is opened first, so the result never shares the caller's
  // descriptor.
  OwnedFd current = upgrade::OpenBeneath(dir, ".", O_PATH | O_DIRECTORY);
  if (current.get() < 0) return openFailure(".", errno);
  if (clean == ".") return current;
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    // For "a/b/c", end becomes 1, 3, then npos, giving prefixes "a", "a/b" and "a/b/c"; each step
    // opens only the prefix's last name from the directory reached so far.
    end = clean.find('/', end + 1);
    std::string_view upTo = clean.substr(0, end);
    std::string name(upgrade::BaseName(upTo));
    OwnedFd next = upgrade::OpenBeneath(current.get(), name, O_PATH | O_DIRECTORY);
    // Only a missing component is created, and only when `made` is given.
    if (next.get() < 0 && errno == ENOENT && made) {
      bool madeHere = ::mkdirat(current.get(), name.c_str(), mode) == 0;
      // EEXIST means the name appeared between the open and mkdirat; the reopen below then takes
      // it.
      if (!madeHere && errno != EEXIST) {
        return textfmt::Errorf("mkdir %s: %s", textfmt::Clip(upTo), std::strerror(errno));
      }
      next = upgrade::OpenBeneath(current.get(), name, O_PATH | O_DIRECTORY);
      // `made` runs only for a directory this call created and could reopen.
      if (madeHere && next.get() >= 0) (*made)(next.get(), std::string(upTo));
    }
    if (next.get() < 0) {
      if (errno == ENOTDIR) return textfmt::Errorf("open %s: not a directory", textfmt::Clip(upTo));
      return openFailure(upTo, errno);
    }
    current = std::move(next);
  }
  return current;
}

errors::Result<RegularFile> OpenRegular(int dir, std::string_view clean, int access) {
  OwnedFd path = upgrade::OpenBeneath(dir, clean, O_PATH | O_NOFOLLOW);
  if (path.get() < 0) return openFailure(clean, errno);
  RegularFile file;
  if (::fstat(path.get(), &file.st) != 0) return textfmt::Errorf("stat %s: %s", textfmt::Clip(clean), std::strerror(errno));
  if (!S_ISREG(file.st.st_mode)) return textfmt::Errorf("%s is not a regular file", textfmt::Clip(clean));
  // A second link may lie outside the directory: the file would be someone else's.
  if (file.st.st_nlink != 1) return textfmt::Errorf("%s has %d links", textfmt::Clip(clean), file.st.st_nlink);
  // Reopened through the descriptor, not the name: it is the file just checked, whatever the
  // name leads to by now.
  std::string self = "/proc/self/fd/" + std::to_string(path.get());
  file.fd.reset(::open(self.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd.get() < 0) return openFailure(clean, errno);
  return file;
}

errors::Result<RegularFile> OpenForWriting(int dir, std::string_view clean, mode_t mode, bool truncate) {
  RegularFile file;
  // O_EXCL never follows a link planted under the name.
  file.fd = upgrade::OpenBeneath(dir, clean, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode);
  if (file.fd.get() >= 0) {
    ::fstat(file.fd.get(), &file.st);
    return file;
  }
  // Any failure but an existing name ends here.
  if (errno != EEXIST) return openFailure(clean, errno);
  // An existing name goes through OpenRegular, so the same type and link checks apply before
  // anything is truncated.
  auto existing = OpenRegular(dir, clean, O_WRONLY);
  if (existing.err) return existing;
  if (truncate && ::ftruncate(existing.value.fd.get(), 0) != 0) {
    return textfmt::Errorf("truncate %s: %s", textfmt::Clip(clean), std::strerror(errno));
  }
  return existing;
}

}  // namespace filetransfer
