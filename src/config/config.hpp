#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rsyslog/syslog_settings.hpp"

// The process-wide settings, read once from a TOML file under /opt/morvane/etc and then only
// looked up. Keys are dotted ("shared.syslog_address") and matched without regard to case.
namespace config {

// Reads /opt/morvane/etc/<name>.toml for the first name and merges the others over it; a
// missing, unreadable or malformed file ends the process with status 1. Returns the syslog
// settings of what was read, for the caller to set up syslog with; none when no name was given.
std::optional<rsyslog::SyslogSettings> ReadSettings(const std::vector<std::string>& names);

// The path of the file read last.
std::string GetConfigFileName();

std::string GetString(std::string_view key);
std::string GetStringWithDefault(std::string_view key, std::string_view fallback);
bool GetBool(std::string_view key);
bool GetBoolWithDefault(std::string_view key, bool fallback);
std::int64_t GetInt(std::string_view key);
std::int64_t GetIntWithDefault(std::string_view key, std::int64_t fallback);
std::vector<std::string> GetStringSlice(std::string_view key);
bool HasSetting(std::string_view key);

}  // namespace config
