/*
 * Holds the process-wide table of HA instances behind one shared mutex. Supervisors store and
 * delete entries under the exclusive lock, while formatting and the status report read under the
 * shared lock.
 */
#include "extenderutil/ha_registry.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "extenderutil/client_instance.hpp"
#include "textfmt/textfmt.hpp"

namespace extenderutil {
namespace {

struct registry {
  std::shared_mutex m;
  std::map<std::string, ClientInfo, std::less<>> entries;
};

registry& appIds() {
  // A function-local static is built once, on first use, even when several threads reach it.
  static registry r;
  return r;
}

}  // namespace

void StoreAppId(const clientInstance& instance, std::string_view protocol,
                const std::optional<haresolver::Cookie>& cookie) {
  ClientInfo info{std::string(protocol), cookie ? cookie->String() : "", instance.serviceIdentifier,
                  instance.conn};
  std::unique_lock lock(appIds().m);
  // Storing an identifier again replaces its entry, so a cookie refresh overwrites the old cookie.
  appIds().entries.insert_or_assign(instance.serviceIdentifier, std::move(info));
}

void DeleteAppId(const std::string& identifier) {
  std::unique_lock lock(appIds().m);
  appIds().entries.erase(identifier);
}

std::string FormatAppIds(std::string_view protocol) {
  std::shared_lock lock(appIds().m);
  int count = 0;
  std::string texts;
  for (const auto& [id, info] : appIds().entries) {
    if (info.Protocol != protocol) continue;
    if (count++ > 0) texts += ',';
    texts += info.CookieValue.empty() ? "No cookie" : info.CookieValue;
  }
  if (count == 0) return "0";
  // With one entry whose cookie is a=b and one without a cookie, this gives "2 [a=b,No cookie]",
  // in identifier order.
  return textfmt::Sprintf("%d [%s]", count, texts);
}

std::vector<ClientInfo> AppIdEntries() {
  std::shared_lock lock(appIds().m);
  std::vector<ClientInfo> copies;
  copies.reserve(appIds().entries.size());
  for (const auto& [id, info] : appIds().entries) copies.push_back(info);
  return copies;
}

}  // namespace extenderutil
