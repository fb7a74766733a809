/*
 * The public getters look a key up in the one store, ignoring its case, while holding the shared
 * lock, so any number of readers run together and only ReadSettings, which takes the lock
 * exclusively, waits them out. An absent key gives the type's zero value or the caller's fallback;
 * a present one is converted by the conversions' rules.
 */
#include <mutex>

#include "config/config.hpp"
#include "config/conversions.hpp"
#include "config/store.hpp"
#include "logging/logging.hpp"

namespace config {
namespace {

// Looks the key up under the reader lock and converts it, or gives `absent`.
template <class T, class Convert>
T Lookup(std::string_view key, T absent, Convert convert) {
  std::shared_lock lock(StoreMutex());
  const Value* v = Find(CurrentStore(), key);
  // The conversion runs while the lock is held, so the pointer cannot be left dangling by
  // ReadSettings replacing the store.
  return v ? convert(*v) : absent;
}

// The getters with a default ask for presence first, as HasSetting does.
void TracePresenceCheck(std::string_view key) { logging::ZETTrace(10, "Checking key %s", key); }

}  // namespace

std::string GetConfigFileName() {
  std::shared_lock lock(StoreMutex());
  return CurrentStore().fileName;
}

// The explicit type keeps "" from being deduced as a const char*.
std::string GetString(std::string_view key) { return Lookup<std::string>(key, "", ToString); }

std::string GetStringWithDefault(std::string_view key, std::string_view fallback) {
  TracePresenceCheck(key);
  return Lookup<std::string>(key, std::string(fallback), ToString);
}

bool GetBool(std::string_view key) { return Lookup(key, false, ToBool); }

bool GetBoolWithDefault(std::string_view key, bool fallback) {
  TracePresenceCheck(key);
  return Lookup(key, fallback, ToBool);
}

std::int64_t GetInt(std::string_view key) { return Lookup<std::int64_t>(key, 0, ToInt); }

std::int64_t GetIntWithDefault(std::string_view key, std::int64_t fallback) {
  TracePresenceCheck(key);
  return Lookup(key, fallback, ToInt);
}

std::vector<std::string> GetStringSlice(std::string_view key) {
  return Lookup<std::vector<std::string>>(key, {}, ToStringSlice);
}

// Presence alone counts, so a key that is a TOML table also answers true.
bool HasSetting(std::string_view key) {
  TracePresenceCheck(key);
  std::shared_lock lock(StoreMutex());
  return Find(CurrentStore(), key) != nullptr;
}

}  // namespace config
