#pragma once

#include <string>

#include "errors/error.hpp"

// What the host says about the transfer user and its own time zone. Blocking: run on the
// blocking pool.
namespace carrier {

struct TransferOwner {
  long uid = -1;
  long gid = -1;
};

// The configured numbers, or those of the system user "morvane" and group "docker".
errors::Result<TransferOwner> resolveUserAndGroupIDs();

// /etc/timezone, or where /etc/localtime leads below /usr/share/zoneinfo.
errors::Result<std::string> resolveLocalTimezone();

}  // namespace carrier
