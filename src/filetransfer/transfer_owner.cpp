/*
 * Keeps one process-wide owner resolver behind a mutex and applies it to freshly made directories.
 * GiveToTransferOwner copies the resolver under the lock and calls it after releasing it. A
 * blocking lookup therefore never holds the lock, and SetOwnerResolver can run at any time.
 */
#include "filetransfer/transfer_owner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"
#include "textfmt/textfmt.hpp"

namespace filetransfer {
namespace {

struct OwnerSetting {
  std::mutex m;
  OwnerResolver resolver;
};

OwnerSetting& ownerSetting() {
  // Allocated once and never freed, so it outlives static destruction.
  static auto* setting = new OwnerSetting;
  return *setting;
}

}  // namespace

void SetOwnerResolver(OwnerResolver resolver) {
  std::lock_guard lock(ownerSetting().m);
  ownerSetting().resolver = std::move(resolver);
}

void GiveToTransferOwner(int dirFd, const std::string& shownPath) {
  OwnerResolver resolve;
  {
    std::lock_guard lock(ownerSetting().m);
    resolve = ownerSetting().resolver;
  }
  if (!resolve) {
    logging::Errorf("%s", textfmt::Errorf("chown %s: no transfer user and group are known", textfmt::Clip(shownPath)));
    return;
  }
  auto [owner, err] = resolve();
  if (err) {
    logging::Errorf("%s", err);
    return;
  }
  // The descriptor, not the name: the container may have replaced the name already.
  if (::fchownat(dirFd, "", static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid), AT_EMPTY_PATH) != 0) {
    logging::Errorf("%s", textfmt::Errorf("chown %s: %s", textfmt::Clip(shownPath), std::strerror(errno)));
  }
}

}  // namespace filetransfer
