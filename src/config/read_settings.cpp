/*
 * Loads the configuration under the exclusive store lock: it adds the new names to the list,
 * empties the store, merges every listed file in order so a later file's keys replace an earlier
 * one's, and stops the process on any failure. The syslog settings are then derived from what was
 * merged.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "config/config.hpp"
#include "config/store.hpp"
#include "config/syslog_keys.hpp"
#include "config/toml_reader.hpp"
#include "logging/logging.hpp"
#include "logging/stderr_log.hpp"
#include "misc/text/read_text_file.hpp"

namespace config {
namespace {

constexpr std::string_view kDirectory = "/opt/morvane/etc/";

// Every name ever given; guarded by the store's lock.
std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  return names;
}

errors::Error MergeFile(Store& store, const std::string& name) {
  logging::Debugf("***** Filename is %s", name);
  // The name "carrier-config" gives /opt/morvane/etc/carrier-config.toml.
  std::string path = std::string(kDirectory) + name + ".toml";
  auto [text, err] = misc::ReadTextFile(path);
  if (err) return err;
  if (err = MergeToml(store, text, path); err) return err;
  // Set only after a successful merge, so GetConfigFileName names the last file merged.
  store.fileName = path;
  return {};
}

// The configuration is the ground everything stands on: without it the process stops.
[[noreturn]] void Stop(std::string_view format, const errors::Error& err) {
  logging::StderrPrintf(format, err);
  std::cout.flush();
  // _Exit runs no atexit handlers or static destructors, so buffered output is flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string JoinedKeys(const Store& store) {
  std::string keys;
  for (const auto& [key, value] : store.values) {
    // Only leaf keys are listed, in the map's sorted order.
    if (value.kind == Value::Kind::Table) continue;
    if (!keys.empty()) keys += ',';
    keys += key;
  }
  return keys;
}

}  // namespace

std::optional<rsyslog::SyslogSettings> ReadSettings(const std::vector<std::string>& names) {
  std::unique_lock lock(StoreMutex());
  auto& all = Names();
  // Names accumulate across calls, skipping empties and repeats, and each call rereads them all in
  // first-given order: {"a"} and then {"b", "a"} reads a, then b.
  for (const auto& name : names) {
    if (!name.empty() && std::find(all.begin(), all.end(), name) == all.end()) all.push_back(name);
  }

  Store& store = CurrentStore();
  // Emptied first so that keys removed from a file do not linger.
  store = Store{};
  if (all.empty()) {
    logging::Warningf("No config file given, running with empty settings!");
    return std::nullopt;
  }

  if (auto err = MergeFile(store, all.front())) Stop("*** FATAL ERROR %v. Server stopped ***", err);
  for (size_t i = 1; i < all.size(); ++i) {
    if (auto err = MergeFile(store, all[i])) Stop("*** FATAL ERROR %v ***", err);
  }

  logging::ZETTrace(10, "All settings keys for the service: %s", JoinedKeys(store));
  return SyslogSettingsFrom(store);
}

}  // namespace config
