#pragma once

#include <string>

#include "carrier/profile_data.hpp"
#include "errors/error.hpp"

namespace carrier {

// Where the session's downloads go and how the container sees them.
struct TransferDirRequest {
  std::string transferDir;  // empty when file transfer is off
  bool isPodman = false;
  std::string containerSessionID;  // checked: a direct child's name
};

// The volume argument of the start command ("-v <dir>:/home/.morvane/Downloads:z ") with the
// session directory made and given to the transfer user; empty when the session has no file
// transfer. Blocking.
errors::Result<std::string> resolveFileTransferDirectory(const TransferDirRequest& request,
                                                         const ProfileData& profile);

}  // namespace carrier
