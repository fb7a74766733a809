#pragma once

#include <functional>
#include <string>

#include "errors/error.hpp"

namespace filetransfer {

// The user and group that directories made for containers belong to.
struct TransferOwner {
  long uid = -1;
  long gid = -1;
};

// Looks them up; blocking.
using OwnerResolver = std::function<errors::Result<TransferOwner>()>;

// The resolver of directories made from now on; without one, they keep the agent's ownership
// and the omission is logged.
void SetOwnerResolver(OwnerResolver resolver);

// Hands a directory just made to the transfer user and group. Blocking; failures are logged and
// go no further.
void GiveToTransferOwner(int dirFd, const std::string& shownPath);

}  // namespace filetransfer
