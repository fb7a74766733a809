#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/error.hpp"

namespace upgrade {

// A package file held in memory as a whole.
struct RpmReader {
  std::string filePath;
  std::vector<std::uint8_t> content;

  const std::string& GetFileName() const { return filePath; }
  std::uint64_t GetContentSize() const { return content.size(); }
};

// Reads `size` bytes of `fd` into a reader for `path`; fewer bytes than `size` is an error. With
// an empty path nothing is read and the content is `size` zero bytes.
errors::Result<RpmReader> NewRpmReader(std::string path, int fd, std::uint64_t size);

}  // namespace upgrade
