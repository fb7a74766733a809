#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace extenderutil {

// A file written beside its final path and moved over it only when complete and on disk, so
// the path names either the old contents or the new ones, never a part. Dropped before
// Commit, the temporary file is removed.
class StagedFile {
 public:
  enum class Mode {
    KeepExisting,  // the mode of the file it replaces; a new file gets `mode` less the umask
    Exact,         // exactly `mode`
  };

  // Creates a fresh temporary file next to `path`, never one that is already there, and
  // removes the temporary files of `path` that an earlier process left behind.
  static errors::Result<StagedFile> Create(std::string path, mode_t mode, Mode rule);

  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  ~StagedFile();

  // Writes all of `data` and flushes it to disk.
  errors::Error Write(std::string_view data);
  // Moves the file over its path and flushes the directory entry to disk.
  errors::Error Commit();

 private:
  StagedFile(std::string path, std::string temporary, int fd);
  void Discard();

  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

}  // namespace extenderutil
