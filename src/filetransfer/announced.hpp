#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the agent told the server about each file it offered, so that the transfer that
// follows sends exactly those bytes or reports that it cannot.
namespace filetransfer {

struct Announced {
  std::int64_t size = 0;
  std::string digest;
};

void RememberAnnounced(const std::string& path, Announced announced);
// The latest announcement of `path`. The table keeps a bounded number of them.
std::optional<Announced> RecallAnnounced(const std::string& path);

}  // namespace filetransfer
