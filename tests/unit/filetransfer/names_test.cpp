/*
 * Tests the path rules of file transfer. DestinationBeneath turns a name sent by the server into a
 * clean relative path or an error. RelativeInside maps a full path to its part beneath the
 * transfer directory. Notifier remembers which files came from the server.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "filetransfer/confined.hpp"
#include "filetransfer/file_table.hpp"

namespace {

using filetransfer::DestinationBeneath;
using filetransfer::RelativeInside;

TEST(DestinationBeneath, JoinsCleansAndConfinesTheServersName) {
  struct Case {
    std::string name;
    std::string clean;  // empty: refused
  };
  // Leading slashes go, and "." and empty segments drop out. ".." is resolved but refused when it
  // escapes or leaves nothing. Reserved characters become '-', as do "~/" and a pair of dots
  // ("dots..." gives "dots.-"). A newline is kept, and an embedded NUL is refused.
  const std::vector<Case> cases{
      {"sess/report.pdf", "sess/report.pdf"},
      {"/sess/report.pdf", "sess/report.pdf"},
      {"//etc/passwd", "etc/passwd"},
      {"sess/./a//b/../c", "sess/a/c"},
      {"sess/..", ""},
      {"sess/a?b*c", "sess/a-b-c"},
      {"sess/name..", "sess/name-"},
      {"sess/a\\b|c<d>e\"f'g%h", "sess/a-b-c-d-e-f-g-h"},
      {"sess/~/x", "sess/-x"},
      {"sess/dots...", "sess/dots.-"},
      {"sess/new\nline", "sess/new\nline"},
      {"..", ""},
      {"../x", ""},
      {"sess/../../x", ""},
      {"/../x", ""},
      {"", ""},
      {".", ""},
      {std::string("sess/a\0b", 8), ""},
  };
  for (const auto& c : cases) {
    auto [clean, err] = DestinationBeneath(c.name);
    if (c.clean.empty()) {
      EXPECT_TRUE(err) << c.name << " gave " << clean;
    } else {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(clean, c.clean) << c.name;
    }
  }
}

TEST(RelativeInside, OnlyPathsBelowTheTransferDirectory) {
  struct Case {
    std::string dir;
    std::string full;
    std::optional<std::string> relative;
  };
  // The match is by path segment, so /opt/ftx is outside /opt/ft. The directory itself, escapes
  // through "..", relative paths, paths with a NUL and an empty directory all give no result.
  const std::vector<Case> cases{
      {"/opt/ft", "/opt/ft/sess/a.txt", "sess/a.txt"},
      {"/opt/ft/", "/opt/ft//sess/./a.txt", "sess/a.txt"},
      {"/opt/ft", "/opt/ft/sess/../other/b", "other/b"},
      {"/opt/ft", "/opt/ft", std::nullopt},
      {"/opt/ft", "/opt/ft/..", std::nullopt},
      {"/opt/ft", "/opt/ft/../ft2/x", std::nullopt},
      {"/opt/ft", "/opt/ftx/y", std::nullopt},
      {"/opt/ft", "/etc/passwd", std::nullopt},
      {"/opt/ft", "sess/a.txt", std::nullopt},
      {"/opt/ft", std::string("/opt/ft/a\0b", 11), std::nullopt},
      {"", "/opt/ft/a", std::nullopt},
      {"/", "/x/y", "x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RelativeInside(c.dir, c.full), c.relative) << c.dir << " " << c.full;
  }
}

TEST(Notifier, FilesFromTheServerAreNeverSentBack) {
  filetransfer::Notifier table;
  EXPECT_TRUE(table.IsClientTransportRequired("/ft/s/new"));
  // Only a file touched as received from the server stops needing transport, and the lookup is by
  // exact path.
  table.TouchClientFile("/ft/s/sent", false);
  EXPECT_TRUE(table.IsClientTransportRequired("/ft/s/sent"));
  table.TouchClientFile("/ft/s/received", true);
  EXPECT_FALSE(table.IsClientTransportRequired("/ft/s/received"));
  EXPECT_TRUE(table.IsClientTransportRequired("/ft/s/received-not"));
}

}  // namespace
