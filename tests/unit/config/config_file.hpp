#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/config.hpp"

// Configuration files for tests that run over a private, empty /opt/morvane.
namespace configtest {

inline const std::string kEtc = "/opt/morvane/etc";

inline void WriteConfig(const std::string& name, const std::string& text) {
  std::filesystem::create_directories(kEtc);
  std::ofstream(kEtc + "/" + name + ".toml", std::ios::trunc) << text;
}

// Makes `text` the whole configuration. In-process tests all use this one name, so the
// process-wide list of names stays at one entry and every call starts from a fresh store.
inline void LoadConfig(const std::string& text) {
  WriteConfig("config-test", text);
  config::ReadSettings({"config-test"});
}

// `text` as an extended regular expression that matches only itself.
inline std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Ends a child process of EXPECT_EXIT with status 0 after writing `report` to standard error.
[[noreturn]] inline void ExitReporting(const std::string& report) {
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace configtest
