/*
 * Keeps the single store and its lock as function-local statics, made on first use, and lowers
 * keys so that lookups ignore case.
 */
#include "config/store.hpp"

namespace config {

std::shared_mutex& StoreMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

Store& CurrentStore() {
  static Store store;
  return store;
}

std::string LowerCase(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    // ASCII letters only; every other byte is kept as is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

const Value* Find(const Store& store, std::string_view key) {
  auto it = store.values.find(LowerCase(key));
  return it == store.values.end() ? nullptr : &it->second;
}

}  // namespace config
