#include "carrier/transfer_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "carrier/host_ids.hpp"
#include "filetransfer/confined.hpp"
#include "logging/logging.hpp"
#include "textfmt/textfmt.hpp"

namespace carrier {
namespace {

using filetransfer::OwnedFd;

// The transfer directory held open, made first with its missing parents. It is the operator's
// path; what containers reach lies below it and is only reached through this descriptor.
errors::Result<OwnedFd> holdTransferDir(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& piece : dir) {
    partial /= piece;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return textfmt::Errorf("mkdir %s: %s", partial.string(), std::strerror(errno));
    }
  }
  return filetransfer::OpenDirectory(dir.string());
}

// The session directory beneath the held transfer directory, made with `mode` when missing. A
// symbolic link in its place is refused, wherever it leads.
errors::Result<OwnedFd> openSessionDir(const TransferDirRequest& request, mode_t mode) {
  auto [root, err] = holdTransferDir(request.transferDir, mode);
  if (err) return err;
  // Made or found, the directory is given to the transfer user below.
  filetransfer::DirectoryMade made = [](int, const std::string&) {};
  return filetransfer::OpenDirBeneath(root.get(), request.containerSessionID, mode, &made);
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
  auto [session, err] = openSessionDir(request, request.isPodman ? 0776 : 0770);
  if (err) {
    logging::Errorf("failed to create Directory(%v):%v", dir.string(), err);
    return err;
  }
  // The descriptor, not the path: the name may have been replaced since it was opened.
  if (::fchownat(session.get(), "", static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid), AT_EMPTY_PATH) != 0) {
    auto chownErr = textfmt::Errorf("chown %s: %s", dir.string(), std::strerror(errno));
    logging::Errorf("failed to change ownership of Directory(%v):%v", dir.string(), chownErr);
    return chownErr;
  }
  return volume;
}

}  // namespace carrier
