/*
 * Wraps SealedBytes::Read into an RpmReader, prefixing any read error with the file path.
 */
#include "upgrade/rpm_reader.hpp"

#include "textfmt/textfmt.hpp"

namespace upgrade {

errors::Result<RpmReader> NewRpmReader(std::string path, int fd, std::uint64_t size) {
  auto [content, err] = SealedBytes::Read(path.empty() ? -1 : fd, size);
  if (err) return textfmt::Errorf("%s: %s", path, err.Message());
  return RpmReader{std::move(path), std::move(content)};
}

}  // namespace upgrade
