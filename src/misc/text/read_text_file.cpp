#include "misc/text/read_text_file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "textfmt/textfmt.hpp"

namespace misc {

errors::Result<std::string> ReadTextFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {{}, textfmt::Errorf("open %s: %s", path.string(), std::strerror(errno))};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return {{}, textfmt::Errorf("read %s: %s", path.string(), std::strerror(errno))};
  return {content.str(), {}};
}

}  // namespace misc
