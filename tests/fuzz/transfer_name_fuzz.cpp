// File names from the server: the first byte picks the transfer directory's form, the rest is
// the name. Whatever the name, the destination is a relative path of plain names, and a full
// path is only ever taken back when it lies below the directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "filetransfer/confined.hpp"
#include "upgrade/beneath.hpp"

namespace {

// A relative path of plain names is its own clean form: no empty, "." or ".." components.
bool plainNames(std::string_view clean) {
  if (clean.find('\0') != std::string_view::npos) return false;
  auto again = upgrade::CleanEntryPath(clean);
  return again && *again == clean && clean != ".";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kDirs[] = {"/opt/morvane/filetransfer", "/opt/morvane/filetransfer/", "/", "/a/../b"};
  std::string_view dir = kDirs[data[0] % 4];
  std::string_view name(reinterpret_cast<const char*>(data + 1), size - 1);

  auto [clean, err] = filetransfer::DestinationBeneath(name);
  if (!err) {
    if (!plainNames(clean)) std::abort();
    auto back = filetransfer::RelativeInside(dir, filetransfer::FullPath(dir, clean));
    if (!back || !plainNames(*back)) std::abort();
  }
  if (auto inside = filetransfer::RelativeInside(dir, name)) {
    if (!plainNames(*inside)) std::abort();
  }
  return 0;
}
