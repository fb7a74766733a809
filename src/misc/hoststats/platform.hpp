#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace misc {

struct Platform {
  std::string name;     // ID, such as ubuntu
  std::string family;   // such as debian or rhel; empty when unknown
  std::string version;  // VERSION_ID, such as 22.04
};

// The distribution from <root>/etc/os-release (or <root>/usr/lib/os-release); empty fields when
// neither can be read. Blocking.
Platform ReadPlatform(const std::filesystem::path& root);

Platform ParseOsRelease(std::string_view text);

}  // namespace misc
