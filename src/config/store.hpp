#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/value.hpp"

namespace config {

// The settings of the process: dotted lower-case keys, a TOML table being a key of its own.
struct Store {
  std::map<std::string, Value, std::less<>> values;
  // The line of the file that gave each key, for messages that point at it.
  std::map<std::string, std::uint32_t, std::less<>> lines;
  std::string fileName;
};

// The one store and the lock that guards it and the list of configuration names.
std::shared_mutex& StoreMutex();
// Callers hold StoreMutex().
Store& CurrentStore();

std::string LowerCase(std::string_view key);
// The value of `key` regardless of its case, or nullptr.
const Value* Find(const Store& store, std::string_view key);

}  // namespace config
