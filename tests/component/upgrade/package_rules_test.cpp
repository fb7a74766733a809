#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "upgrade/package_checks.hpp"
#include "upgrade/rpm_reader.hpp"

namespace {

TEST(PackageRulesTest, MajorVersionBelow37IsRefused) {
  struct Case {
    std::string version;
    bool refused;
  };
  const std::vector<Case> cases{
      {"36.2.1", true}, {"37.0.0", false}, {"37", false},    {"100.1", false}, {"0.37", true},
      {"-1.0", true},   {"+36.0", true},   {"+-36.0", false}, {"x36.1", false}, {"", false},
      {".36", false},   {"36a.1", false},  {"99999999999999999999.1", false},
  };
  for (const auto& c : cases) {
    upgrade::PackageMetadata meta{"Morvane-Zirovize", 0, c.version, "1", "x86_64"};
    auto err = upgrade::CheckPackageRules(meta, "x86_64");
    std::string refusal = "Invalid Zirovize version " + c.version + ". Version 37 or above is required. Upgrade aborted.";
    EXPECT_EQ(err.Message(), c.refused ? refusal : "") << c.version;
  }
}

TEST(PackageRulesTest, NameAndArchitectureMustMatchExactly) {
  upgrade::PackageMetadata meta{"morvane-zirovize", 0, "37.0", "1", "x86_64"};
  EXPECT_EQ(upgrade::CheckPackageRules(meta, "x86_64").Message(),
            "Invalid package type. Morvane-Zirovize rpm required. Upgrade aborted.");
  meta.Name = "Morvane-Zirovize";
  meta.Arch = "x86_64 ";
  EXPECT_EQ(upgrade::CheckPackageRules(meta, "x86_64").Message(),
            "Invalid CPU architecture, RPM for x86_64 required. Upgrade aborted.");
}

TEST(RpmReaderTest, ReadsExactlyTheSizeOrFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  ::close(fds[1]);
  auto [reader, err] = upgrade::NewRpmReader("p.rpm", fds[0], 4);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::string(reader.content.begin(), reader.content.end()), "abcd");
  EXPECT_EQ(reader.GetContentSize(), 4u);
  EXPECT_EQ(reader.GetFileName(), "p.rpm");
  auto [shortReader, shortErr] = upgrade::NewRpmReader("p.rpm", fds[0], 10);
  EXPECT_EQ(shortErr.Message(), "short read of p.rpm: 2 of 10 bytes");
  ::close(fds[0]);

  auto [empty, emptyErr] = upgrade::NewRpmReader("", -1, 3);
  ASSERT_FALSE(emptyErr);
  EXPECT_EQ(empty.content, std::vector<std::uint8_t>(3, 0)) << "no path: nothing is read";
}

TEST(IsSignedTest, UnreadablePackageIsNotSigned) {
  upgrade::RpmReader reader{"x.rpm", std::vector<std::uint8_t>(200, 0xed)};
  auto [isSigned, err] = upgrade::IsSigned(reader);
  EXPECT_FALSE(isSigned);
  EXPECT_EQ(err.Message(), "RPM extract failed: not an RPM package: bad lead magic number. Upgrade aborted.");
}

}  // namespace
