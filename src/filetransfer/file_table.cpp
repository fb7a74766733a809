/*
 * Keeps two path-keyed tables, each behind its own lock. One records which files came from the
 * server, and IsClientTransportRequired reads it before an offer. The other records what was
 * announced for each offered file, and it is capped so that unanswered offers cannot grow it
 * without end.
 */
#include "filetransfer/file_table.hpp"

#include <mutex>

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace filetransfer {
namespace {

// Offers that the server never answers must not pile up.
constexpr std::size_t kMaxAnnounced = 4096;

}  // namespace

void Notifier::TouchClientFile(const std::string& path, bool received) {
  std::unique_lock lock(mutex_);
  files_[path] = ClientFile{std::chrono::system_clock::now(), received};
}

// A path that was never touched, or touched only with received false, gives true. The shared lock
// lets lookups run side by side while TouchClientFile waits for them.
bool Notifier::IsClientTransportRequired(const std::string& path) const {
  std::shared_lock lock(mutex_);
  logging::Debugf("Full path: %s", textfmt::Clip(path));
  auto it = files_.find(path);
  if (it != files_.end() && it->second.UploadedToMorvane) {
    logging::Debugf("File already exists on server");
    return false;
  }
  logging::Debugf("New file, starting upload to server");
  return true;
}

void Notifier::RememberAnnounced(const std::string& path, Announced announced) {
  std::lock_guard lock(announcedMutex_);
  // Only a new path makes room, and the entry it drops is the first path in key order, not the
  // oldest. Replacing a path already held leaves the size unchanged.
  if (announced_.size() >= kMaxAnnounced && !announced_.contains(path)) announced_.erase(announced_.begin());
  announced_[path] = std::move(announced);
}

std::optional<Announced> Notifier::RecallAnnounced(const std::string& path) const {
  std::lock_guard lock(announcedMutex_);
  auto it = announced_.find(path);
  if (it == announced_.end()) return std::nullopt;
  return it->second;
}

}  // namespace filetransfer
