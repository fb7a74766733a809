#pragma once

#include <cstdint>
#include <string>

#include "errors/error.hpp"
#include "upgrade/sealed_bytes.hpp"

namespace upgrade {

// A package file held in memory as a whole, in sealed bytes: the rpm tool reads them through
// their descriptor, and the checks and the unpacking through the mapping, so all of them see the
// same package whatever happens to the file meanwhile.
struct RpmReader {
  std::string filePath;
  SealedBytes content;

  const std::string& GetFileName() const { return filePath; }
  std::uint64_t GetContentSize() const { return content.bytes().size(); }
};

// Reads `size` bytes of `fd` into a reader for `path`; fewer bytes than `size` is an error. With
// an empty path nothing is read and the content is `size` zero bytes.
errors::Result<RpmReader> NewRpmReader(std::string path, int fd, std::uint64_t size);

}  // namespace upgrade
