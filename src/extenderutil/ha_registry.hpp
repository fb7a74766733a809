#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extenderutil/client_connection.hpp"
#include "haresolver/resolver.hpp"

namespace extenderutil {

class clientInstance;

// One HA instance as filed by its supervisor.
struct ClientInfo {
  std::string Protocol;
  // name=value of the session cookie, empty without one.
  std::string CookieValue;
  std::string ServiceIdentifier;
  std::shared_ptr<ClientConnection> Conn;
};

// The process-wide table of HA instances, keyed by application identifier.
void StoreAppId(const clientInstance& instance, std::string_view protocol,
                const std::optional<haresolver::Cookie>& cookie);
void DeleteAppId(const std::string& identifier);

// "<count> [<cookie>,...]" for the instances of one service ("No cookie" for an instance
// without one), or "0" when it has none.
std::string FormatAppIds(std::string_view protocol);

// A copy of every entry, taken under the lock so that it can be used without it.
std::vector<ClientInfo> AppIdEntries();

}  // namespace extenderutil
