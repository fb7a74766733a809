#include "misc/files/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(SanitizeFileName, StepsOutAndUnsafeCharactersBecomeDashes) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Morvane-Zirovize-37.0.0-1.x86_64.rpm", "Morvane-Zirovize-37.0.0-1.x86_64.rpm"},
      {"../../etc/passwd", "--etc/passwd"},
      {"a/./b", "a/-b"},
      {"~/notes", "-notes"},
      {"name..", "name-"},
      {"a.../b", "a.-b"},
      {"..x", "..x"},
      {"what?%*|\"'<>\\.txt", "what---------.txt"},
      {"/opt/morvane/extender/upgrades/incoming/..", "/opt/morvane/extender/upgrades/incoming/-"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(misc::SanitizeFileName(in), out) << in;
}

TEST(Exists, TellsPresentAbsentAndUnreadable) {
  auto dir = std::filesystem::temp_directory_path() / "morvane-exists-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "file") << "x";

  auto [present, presentErr] = misc::Exists((dir / "sub").string());
  EXPECT_TRUE(present);
  EXPECT_FALSE(presentErr);
  auto [absent, absentErr] = misc::Exists((dir / "missing").string());
  EXPECT_FALSE(absent);
  EXPECT_FALSE(absentErr);
  // A path through a regular file cannot be looked at: that is not absence.
  auto [through, throughErr] = misc::Exists((dir / "sub" / "file" / "below").string());
  EXPECT_TRUE(through);
  EXPECT_EQ(throughErr.Message(), "stat " + (dir / "sub" / "file" / "below").string() + ": Not a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
