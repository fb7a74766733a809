/*
 * Checks that program::filterPath accepts a configuration path only when, once "." and ".." parts
 * and repeated slashes are resolved, the file lies directly in the configuration directory, a bare
 * file name counting as being there; it then returns that directory and the file name without its
 * last extension.
 */
#include "program/filter_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FilterPath, ConfigFlagValues) {
  constexpr const char* kOutside = "The Zirovize configuration file should be under /opt/morvane/etc";
  struct Case {
    std::string path;
    std::string name;   // expected name when accepted
    std::string error;  // expected error otherwise
  } cases[] = {
      {"extender-config.toml", "extender-config", ""},
      {"./extender-config.toml", "extender-config", ""},
      {"/opt/morvane/etc/extender-config.toml", "extender-config", ""},
      {"/opt/morvane/etc/site.yaml", "site", ""},
      {"/opt/morvane/etc/a.b.toml", "a.b", ""},
      {"/opt/morvane/etc/plain", "plain", ""},
      {"/opt/morvane/etc//./x.toml", "x", ""},
      {"/opt/morvane/etc/../etc/x.toml", "x", ""},
      {"//opt/morvane/etc/x.toml", "x", ""},
      {"/tmp/x.toml", "", kOutside},
      {"../etc/x.toml", "", kOutside},
      {"/opt/morvane/etc/sub/x.toml", "", kOutside},
      {"/opt/morvane/x.toml", "", kOutside},
      {"opt/morvane/etc/x.toml", "", kOutside},
      {"/x.toml", "", kOutside},
      {"/tmp/.toml", "", kOutside},
      {"/opt/morvane/etc/.toml", "", "Filename should not be empty"},
      {"/opt/morvane/etc/", "", "Filename should not be empty"},
      {".toml", "", "Filename should not be empty"},
  };
  // An empty expected error marks an accepted case. "a.b.toml" gives "a.b" and "plain" stays
  // whole; "/tmp/.toml" reports the outside error while ".toml" reports the empty name, so the
  // directory is checked before the name.
  for (const auto& c : cases) {
    auto [location, err] = program::filterPath(c.path);
    EXPECT_EQ(err.Message(), c.error) << c.path;
    if (c.error.empty()) {
      EXPECT_EQ(location.directory, "/opt/morvane/etc") << c.path;
      EXPECT_EQ(location.name, c.name) << c.path;
    }
  }
}

}  // namespace
