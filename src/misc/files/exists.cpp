/*
 * Checks a path with stat: success gives true, ENOENT gives false, and any other failure gives
 * true together with an error naming the path and errno's text.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "misc/files/files.hpp"
#include "textfmt/textfmt.hpp"

namespace misc {

errors::Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return {true, textfmt::Errorf("stat %s: %s", path, std::strerror(errno))};
}

}  // namespace misc
