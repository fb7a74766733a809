/*
 * Confines upgrade file access to one directory tree. CleanEntryPath normalizes an entry path and
 * rejects any path that is absolute or climbs out, and BaseName and DirName split such clean
 * paths. OpenBeneath resolves a path from a directory descriptor with openat2, so no symbolic link
 * is followed and nothing outside is reached. BeneathDir::OpenDir walks a clean path one component
 * at a time from the held descriptor and can create the directories that are missing.
 */
#include "upgrade/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "textfmt/textfmt.hpp"

namespace upgrade {

std::optional<std::string> CleanEntryPath(std::string_view raw) {
  if (raw.starts_with('/')) return std::nullopt;
  std::vector<std::string_view> parts;
  while (!raw.empty()) {
    auto slash = raw.find('/');
    std::string_view part = raw.substr(0, slash);
    // Examples: "a/./b/../c" keeps a and c and gives "a/c"; "a//b/" gives "a/b"; "../x" is refused
    // at its first step.
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  // An empty path, one made only of "." steps, or one whose ".." steps return to the start names
  // the directory itself.
  if (parts.empty()) return ".";
  std::string clean;
  for (auto part : parts) {
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

std::string_view BaseName(std::string_view clean) {
  auto slash = clean.rfind('/');
  return slash == std::string_view::npos ? clean : clean.substr(slash + 1);
}

std::string_view DirName(std::string_view clean) {
  auto slash = clean.rfind('/');
  // Example: "a/b/c" gives "a/b"; "a" gives ".".
  return slash == std::string_view::npos ? std::string_view(".") : clean.substr(0, slash);
}

OwnedFd OpenBeneath(int dir, std::string_view path, int flags, unsigned mode) {
  // glibc 2.36 has no wrapper for openat2.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  std::string p(path);
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, p.c_str(), &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return OwnedFd(static_cast<int>(fd));
}

errors::Result<BeneathDir> BeneathDir::Open(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return textfmt::Errorf("mkdir %s: %s", path, ec.message());
  BeneathDir dir;
  dir.fd_.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd() < 0) return textfmt::Errorf("open %s: %s", path, std::strerror(errno));
  return dir;
}

errors::Result<OwnedFd> BeneathDir::OpenDir(std::string_view clean, std::vector<std::string>* made) const {
  OwnedFd current = OpenBeneath(fd(), ".", O_PATH | O_DIRECTORY);
  if (current.get() < 0) return textfmt::Errorf("open the target directory: %s", std::strerror(errno));
  if (clean == ".") return current;
  std::size_t end = 0;
  while (end != std::string_view::npos) {
    // Each step extends upTo by one component: for "a/b" it is "a", then "a/b" once find returns
    // npos.
    end = clean.find('/', end + 1);
    std::string_view upTo = clean.substr(0, end);
    std::string name(BaseName(upTo));
    OwnedFd next = OpenBeneath(current.get(), name, O_PATH | O_DIRECTORY);
    if (next.get() < 0 && errno == ENOENT && made) {
      if (::mkdirat(current.get(), name.c_str(), 0755) == 0) {
        made->emplace_back(upTo);
      } else if (errno != EEXIST) {
        return textfmt::Errorf("mkdir %s: %s", upTo, std::strerror(errno));
      }
      next = OpenBeneath(current.get(), name, O_PATH | O_DIRECTORY);
    }
    if (next.get() < 0) {
      // RESOLVE_NO_SYMLINKS makes a symbolic link fail with ELOOP.
      if (errno == ELOOP) return textfmt::Errorf("%s is a symbolic link", upTo);
      if (errno == ENOTDIR) return textfmt::Errorf("%s is not a directory", upTo);
      return textfmt::Errorf("open %s: %s", upTo, std::strerror(errno));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace upgrade
