/*
 * Handles a server request to delete one file or empty directory in the transfer directory. The
 * name is cleaned by DestinationBeneath; then, on the blocking pool, the transfer directory and
 * the clean path's parent are opened beneath it, and the last component is removed from the
 * parent's descriptor. An empty transfer directory setting or a refused name is logged and the
 * request dropped.
 */
#include "filetransfer/delete_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "extender/client.hpp"
#include "filetransfer/confined.hpp"
#include "logging/logging.hpp"
#include "net/runtime.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

// Removes the file or empty directory `clean` beneath the transfer directory; blocking.
errors::Error deleteBeneathTransferDir(const std::string& transferDir, const std::string& clean) {
  auto [dir, dirErr] = OpenDirectory(transferDir);
  if (dirErr) return dirErr;
  auto [parent, parentErr] = OpenDirBeneath(dir.get(), upgrade::DirName(clean));
  if (parentErr) return parentErr;
  std::string name(upgrade::BaseName(clean));
  // unlinkat without flags fails with EISDIR on a directory under Linux; the retry with
  // AT_REMOVEDIR removes it only when empty.
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0) return {};
  if (errno == EISDIR && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
  // errno is from the last unlinkat that failed.
  return textfmt::Errorf("remove %s: %s", textfmt::Clip(clean), std::strerror(errno));
}

}  // namespace

boost::asio::awaitable<void> processCarrierFileDeleteRequest(std::shared_ptr<extender::Client> client,
                                                             extender_protocol::CarrierFileDeleteRequest request) {
  logging::Debugf("processCarrierFileDeleteRequest filename %s", textfmt::Clip(request.Filename));
  const std::string& transferDir = client->DockerFileTransferDirectory;
  if (transferDir.empty()) {
    logging::Infof("Carrier file transfer is disabled");
    co_return;
  }
  auto destination = DestinationBeneath(request.Filename);
  if (destination.err) {
    logging::Errorf("Refusing to delete %s: %s", textfmt::Clip(request.Filename), destination.err);
    co_return;
  }
  const std::string& clean = destination.value;
  logging::Debugf("Deleting file in Carrier: %s", textfmt::Clip(FullPath(transferDir, clean)));
  // The lambda holds references to transferDir, owned by the client, and clean, owned by
  // destination; both outlive the await.
  auto deleting = net::OnBlockingPool([&transferDir, &clean] { return deleteBeneathTransferDir(transferDir, clean); });
  // The outcome is not the server's concern; it shows in the debug log.
  if (auto err = co_await std::move(deleting)) logging::Debugf("%v", err);
}

}  // namespace filetransfer
