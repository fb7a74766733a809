#include "carrier/transfer_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "carrier/host_ids.hpp"
#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

// Makes the directory and its missing parents with `mode`, which the file-creation mask trims.
errors::Error makeDirectoryTree(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return textfmt::Errorf("mkdir %s: %s", partial.string(), std::strerror(errno));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return textfmt::Errorf("mkdir %s: not a directory", dir.string());
  }
  return {};
}

}  // namespace

errors::Result<std::string> resolveFileTransferDirectory(const TransferDirRequest& request,
                                                         const ProfileData& profile) {
  if (request.transferDir.empty() || profile.DisableFileTransfers) {
    logging::Infof("File transfer disabled.");
    return std::string{};
  }
  std::filesystem::path dir = std::filesystem::path(request.transferDir) / request.containerSessionID;
  std::string volume = textfmt::Sprintf("-v %s:/home/.morvane/Downloads:z ", dir.string());
  auto [owner, ownerErr] = resolveUserAndGroupIDs();
  if (ownerErr) {
    logging::Errorf("failed to resolve user: %s", ownerErr);
    return ownerErr;
  }
  if (auto err = makeDirectoryTree(dir, request.isPodman ? 0776 : 0770)) {
    logging::Errorf("failed to create Directory(%v):%v", dir.string(), err);
    return err;
  }
  if (::chown(dir.c_str(), static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) {
    auto err = textfmt::Errorf("chown %s: %s", dir.string(), std::strerror(errno));
    logging::Errorf("failed to change ownership of Directory(%v):%v", dir.string(), err);
    return err;
  }
  return volume;
}

}  // namespace carrier
