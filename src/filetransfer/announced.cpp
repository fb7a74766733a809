/*
 * Keeps the latest size and digest announced for each path in one process-wide table guarded by a
 * mutex. At kMaxAnnounced entries, a new path evicts the first path in map order, not the oldest;
 * replacing a known path evicts nothing.
 */
#include "filetransfer/announced.hpp"

#include <map>
#include <mutex>

namespace filetransfer {
namespace {

// Offers that the server never answers must not pile up.
constexpr std::size_t kMaxAnnounced = 4096;

struct AnnouncedTable {
  std::mutex m;
  std::map<std::string, Announced> byPath;
};

AnnouncedTable& announcedTable() {
  // Allocated once and never freed, so the table stays usable during static destruction.
  static auto* table = new AnnouncedTable;
  return *table;
}

}  // namespace

void RememberAnnounced(const std::string& path, Announced announced) {
  AnnouncedTable& table = announcedTable();
  std::lock_guard lock(table.m);
  if (table.byPath.size() >= kMaxAnnounced && !table.byPath.contains(path)) table.byPath.erase(table.byPath.begin());
  table.byPath[path] = std::move(announced);
}

std::optional<Announced> RecallAnnounced(const std::string& path) {
  AnnouncedTable& table = announcedTable();
  std::lock_guard lock(table.m);
  auto it = table.byPath.find(path);
  if (it == table.byPath.end()) return std::nullopt;
  // The entry is returned by value, so later changes to the table do not touch it.
  return it->second;
}

}  // namespace filetransfer
