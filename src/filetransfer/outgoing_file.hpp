#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "digest/sha256_stream.hpp"
#include "errors/error.hpp"
#include "filetransfer/confined.hpp"

namespace filetransfer {

// A file read for the server: a regular file of one link, opened beneath a held directory. Its
// size is taken once, from the open descriptor, and exactly that many bytes are read; a file
// that grows or shrinks meanwhile is reported, never sent as if it had not changed. Blocking.
class OutgoingFile {
 public:
  // A file of no bytes; Open gives real ones.
  OutgoingFile() = default;
  static errors::Result<OutgoingFile> Open(int dir, std::string_view clean);

  std::int64_t Size() const { return file_.st.st_size; }

  // The next bytes, up to the buffer's size; an empty span at the end of the size taken.
  errors::Result<std::span<std::uint8_t>> Read(std::span<std::uint8_t> buffer);
  // After the last Read: the digest of what was read, or why the file cannot be trusted to
  // hold it (it grew, or its content changed on the way).
  errors::Result<std::string> Finish();

 private:
  explicit OutgoingFile(RegularFile file) : file_(std::move(file)) {}

  RegularFile file_;
  std::int64_t offset_ = 0;
  digest::Sha256 sum_;
};

// The SHA-256 of the whole file, read through the descriptor. Fails for a file that changed
// while it was read.
errors::Result<std::string> DigestOf(OutgoingFile& file);

}  // namespace filetransfer
