#include "filetransfer/file_table.hpp"

#include <mutex>

#include "logging/logging.hpp"
#include "textfmt/clip.hpp"

namespace filetransfer {

void Notifier::TouchClientFile(const std::string& path, bool received) {
  std::unique_lock lock(mutex_);
  files_[path] = ClientFile{std::chrono::system_clock::now(), received};
}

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

}  // namespace filetransfer
