#pragma once

#include <fstream>
#include <string>

#include "config/config.hpp"

// Makes `text` the configuration that the code under test reads (in the private /opt/morvane).
inline void LoadUpgradeConfig(const std::string& text) {
  std::ofstream("/opt/morvane/etc/upgrade-test.toml", std::ios::trunc) << text;
  config::ReadSettings({"upgrade-test"});
}
