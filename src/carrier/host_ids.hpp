#pragma once

#include <string>

#include "errors/error.hpp"
#include "filetransfer/transfer_owner.hpp"

// What the host says about the transfer user and its own time zone. Blocking: run on the
// blocking pool.
namespace carrier {

using filetransfer::TransferOwner;

// The configured numbers, or those of the system user "morvane" and group "docker".
errors::Result<TransferOwner> resolveUserAndGroupIDs();

// /etc/timezone, or where /etc/localtime leads below /usr/share/zoneinfo.
errors::Result<std::string> resolveLocalTimezone();

}  // namespace carrier
