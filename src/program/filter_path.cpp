/*
 * Validates the -config path by splitting it at the last slash. The directory part is normalized
 * lexically and must equal kConfigDirectory or be absent. The file part loses its last extension
 * and must not be empty.
 */
#include "program/filter_path.hpp"

#include <vector>

#include "logging/logging.hpp"
#include "program/variant.hpp"
#include "textfmt/textfmt.hpp"

namespace program {
namespace {

// The shortest lexically equal form of a path: no empty, "." or inner ".." elements.
std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The `<=` bound lets one last element be read after a trailing slash; for example "a/" yields
  // "a" and then an empty element, which is skipped.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous real element. In a rooted path a ".." at the top is dropped,
      // so "/.." cleans to "/". In an unrooted path it is kept, so "../a" stays "../a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // For example "./" leaves no parts and an empty string, which is returned as ".".
  return out.empty() ? "." : out;
}

}  // namespace

errors::Result<ConfigLocation> filterPath(std::string_view path) {
  logging::Debugf("Path in config flag: %s", path);
  auto slash = path.rfind('/');
  // For example "/opt/morvane//etc/./agent.toml" gives the directory "/opt/morvane/etc" and last
  // "agent.toml". A bare "agent.toml" gets the directory ".".
  std::string directory = slash == std::string_view::npos ? "." : cleanPath(path.substr(0, slash + 1));
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // rfind returns npos when there is no dot, and min caps that at the length, so "agent" stays
  // whole. A bare ".toml" yields an empty name, which fails below.
  std::string_view name = last.substr(0, std::min(last.rfind('.'), last.size()));

  if (directory != "." && directory != kConfigDirectory) {
    return {{}, textfmt::Errorf("The %s configuration file should be under %s", DisplayName(), kConfigDirectory)};
  }
  if (name.empty()) return {{}, errors::New("Filename should not be empty")};
  return {{std::string(kConfigDirectory), std::string(name)}, {}};
}

}  // namespace program
