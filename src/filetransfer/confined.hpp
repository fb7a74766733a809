#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "upgrade/beneath.hpp"

// Files beneath the transfer directory, reached only through descriptors: every path is resolved
// with openat2 beneath a held directory without passing a symbolic link, and only regular files
// with a single link are read or written. The container writes into these directories and the
// server names files in them; neither can lead the agent outside.
namespace filetransfer {

using upgrade::OwnedFd;

// The server's name for a file as a clean path relative to the transfer directory: leading
// slashes dropped, "." and ".." resolved, then cleaned by misc::SanitizeFileName. Fails for a
// name that leads out of the directory, names the directory itself or holds a NUL byte.
errors::Result<std::string> DestinationBeneath(std::string_view filename);

// The full path of a clean relative path, as log lines, announcements and the file table show it.
std::string FullPath(std::string_view transferDir, std::string_view clean);

// The clean relative path of `full` when it lies inside the transfer directory.
std::optional<std::string> RelativeInside(std::string_view transferDir, std::string_view full);

// The operator's directory, held open by path.
errors::Result<OwnedFd> OpenDirectory(const std::string& path);

// Gives a directory that was just made to the transfer user and group.
using DirectoryMade = std::function<void(int dirFd, const std::string& clean)>;

// The directory that `clean` names beneath `dir`. With `made`, missing directories on the way
// are created with `mode` and handed to it.
errors::Result<OwnedFd> OpenDirBeneath(int dir, std::string_view clean, mode_t mode = 0,
                                       const DirectoryMade* made = nullptr);

struct RegularFile {
  OwnedFd fd;
  struct stat st {};
};

// The regular file with one link that `clean` names beneath `dir`, opened with `access`
// (O_RDONLY, O_WRONLY, ...) and never blocking. It is first reached without opening it, so a
// FIFO or device node planted under the name is refused before any open could act on it.
errors::Result<RegularFile> OpenRegular(int dir, std::string_view clean, int access);

// The file `clean` names beneath `dir` for writing: made new with `mode`, or an existing regular
// file of one link, emptied first with `truncate`.
errors::Result<RegularFile> OpenForWriting(int dir, std::string_view clean, mode_t mode, bool truncate);

}  // namespace filetransfer
