#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

// The files the agent knows of, by full path: those received from the server are never sent
// back, and those offered are sent exactly as they were announced or not at all.
namespace filetransfer {

struct ClientFile {
  std::chrono::system_clock::time_point LastUpdated;
  bool UploadedToMorvane = false;
};

// What the agent told the server about a file it offered.
struct Announced {
  std::int64_t size = 0;
  std::string digest;
};

// One per Carrier, made at start and shared by the transfers and session watches of all its
// clients: a file received through one server instance's connection is not sent back through
// another's.
class Notifier {
 public:
  // Sets the entry of `path` to now and `received`. Entries stay for the life of the process.
  void TouchClientFile(const std::string& path, bool received);
  // Whether the file at `path` is to be sent: false for one received from the server.
  bool IsClientTransportRequired(const std::string& path) const;

  void RememberAnnounced(const std::string& path, Announced announced);
  // The latest announcement of `path`. A bounded number of them is kept.
  std::optional<Announced> RecallAnnounced(const std::string& path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, ClientFile> files_;
  mutable std::mutex announcedMutex_;
  std::map<std::string, Announced> announced_;
};

}  // namespace filetransfer
