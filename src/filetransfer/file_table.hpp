#pragma once

#include <chrono>
#include <map>
#include <shared_mutex>
#include <string>

// The files the agent knows of, by full path: those received from the server are never sent back.
namespace filetransfer {

struct ClientFile {
  std::chrono::system_clock::time_point LastUpdated;
  bool UploadedToMorvane = false;
};

class Notifier {
 public:
  // Sets the entry of `path` to now and `received`. Entries stay for the life of the process.
  void TouchClientFile(const std::string& path, bool received);
  // Whether the file at `path` is to be sent: false for one received from the server.
  bool IsClientTransportRequired(const std::string& path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ClientFile> files_;
};

// The process's one table.
Notifier& TheNotifier();

}  // namespace filetransfer
