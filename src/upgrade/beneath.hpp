#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "upgrade/owned_fd.hpp"

namespace upgrade {

// `raw` as a clean relative path ("." for the directory itself), or none when it is absolute or
// its ".." steps lead out of the directory.
std::optional<std::string> CleanEntryPath(std::string_view raw);

// The last component of a clean relative path, and the path of the directory that holds it.
std::string_view BaseName(std::string_view clean);
std::string_view DirName(std::string_view clean);

// Resolves `path`, a clean relative path, beneath `dir` without passing any symbolic link, with
// openat2's RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and RESOLVE_NO_MAGICLINKS.
OwnedFd OpenBeneath(int dir, std::string_view path, int flags, unsigned mode = 0);

// A directory held open: every entry below it is reached from this descriptor, so renaming or
// linking the path it was opened by changes nothing.
class BeneathDir {
 public:
  // Opens `path`, creating it and its parents with mode 0755 when missing.
  static errors::Result<BeneathDir> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  // The directory `clean` names beneath this one. With `create`, missing directories on the way
  // are made with mode 0755 and their paths added to `made`.
  errors::Result<OwnedFd> OpenDir(std::string_view clean, std::vector<std::string>* made) const;

 private:
  OwnedFd fd_;
};

}  // namespace upgrade
