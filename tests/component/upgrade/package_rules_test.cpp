/*
 * Unit tests for the checks behind extraction that need no rpm tool or keys. They cover the name,
 * architecture and version rules on package metadata, and the reader that copies a package into
 * memory that cannot be changed. They also cover IsSigned's verdict on headers built by
 * CraftedPackage. Package bytes reach the reader through pipes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "crafted_package.hpp"
#include "upgrade/owned_fd.hpp"
#include "upgrade/package_checks.hpp"
#include "upgrade/rpm_reader.hpp"

namespace {

TEST(PackageRulesTest, MajorVersionBelow37IsRefused) {
  struct Case {
    std::string version;
    bool refused;
  };
  // A version is refused only when its whole first dot-separated part reads as a signed integer
  // below 37. So "0.37" and "+36.0" are refused. "+-36.0", "x36.1", "36a.1", an empty first part
  // and one too large for an integer all pass.
  const std::vector<Case> cases{
      {"36.2.1", true}, {"37.0.0", false}, {"37", false},    {"100.1", false}, {"0.37", true},
      {"-1.0", true},   {"+36.0", true},   {"+-36.0", false}, {"x36.1", false}, {"", false},
      {".36", false},   {"36a.1", false},  {"99999999999999999999.1", false},
  };
  for (const auto& c : cases) {
    // Name and architecture are set to pass, so only the version decides; an empty message means
    // accepted.
    upgrade::PackageMetadata meta{"Morvane-Zirovize", 0, c.version, "1", "x86_64"};
    auto err = upgrade::CheckPackageRules(meta, "x86_64");
    std::string refusal = "Invalid Zirovize version " + c.version + ". Version 37 or above is required. Upgrade aborted.";
    EXPECT_EQ(err.Message(), c.refused ? refusal : "") << c.version;
  }
}

TEST(PackageRulesTest, NameAndArchitectureMustMatchExactly) {
  // A lowercase name and a trailing space in the architecture each fail, so both are compared byte
  // for byte.
  upgrade::PackageMetadata meta{"morvane-zirovize", 0, "37.0", "1", "x86_64"};
  EXPECT_EQ(upgrade::CheckPackageRules(meta, "x86_64").Message(),
            "Invalid package type. Morvane-Zirovize rpm required. Upgrade aborted.");
  meta.Name = "Morvane-Zirovize";
  meta.Arch = "x86_64 ";
  EXPECT_EQ(upgrade::CheckPackageRules(meta, "x86_64").Message(),
            "Invalid CPU architecture, RPM for x86_64 required. Upgrade aborted.");
}

TEST(RpmReaderTest, ReadsExactlyTheSizeIntoBytesNobodyCanChange) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  ::close(fds[1]);
  // Six bytes wait in the pipe. A size of 4 takes "abcd" and leaves "ef", so the next reader,
  // asking for 10, gets only 2 and reports both counts.
  auto [reader, err] = upgrade::NewRpmReader("p.rpm", fds[0], 4);
  ASSERT_FALSE(err) << err.Message();
  auto bytes = reader.content.bytes();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");
  EXPECT_EQ(reader.GetContentSize(), 4u);
  EXPECT_EQ(reader.GetFileName(), "p.rpm");
  auto [shortReader, shortErr] = upgrade::NewRpmReader("p.rpm", fds[0], 10);
  EXPECT_EQ(shortErr.Message(), "p.rpm: short read: 2 of 10 bytes");
  ::close(fds[0]);

  // Not even through a descriptor of their own, opened for writing.
  int fd = reader.content.fd();
  // The content descriptor refuses writes and any resize, larger or smaller. Reopening it through
  // /proc with O_RDWR succeeds, but writing through the new descriptor still fails.
  EXPECT_EQ(::pwrite(fd, "X", 1, 0), -1);
  EXPECT_EQ(::ftruncate(fd, 2), -1);
  EXPECT_EQ(::ftruncate(fd, 8), -1);
  upgrade::OwnedFd reopened(::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(reopened.get(), 0);
  EXPECT_EQ(::write(reopened.get(), "X", 1), -1);
  EXPECT_EQ(::fcntl(fd, F_ADD_SEALS, 0), -1) << "the seals themselves are sealed";
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcd");

  // With no path the descriptor is ignored, and the content is the requested number of zero bytes.
  auto [empty, emptyErr] = upgrade::NewRpmReader("", -1, 3);
  ASSERT_FALSE(emptyErr);
  auto zeros = empty.content.bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(zeros.begin(), zeros.end()), std::vector<std::uint8_t>(3, 0))
      << "no path: nothing is read";
}

// A reader of a few bytes, which fit in a pipe.
upgrade::RpmReader readerOf(const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  auto [reader, err] = upgrade::NewRpmReader("x.rpm", fds[0], bytes.size());
  ::close(fds[0]);
  EXPECT_FALSE(err) << err.Message();
  return std::move(reader);
}

TEST(IsSignedTest, UnreadablePackageIsNotSigned) {
  auto [isSigned, err] = upgrade::IsSigned(readerOf(std::string(200, '\xed')));
  EXPECT_FALSE(isSigned);
  EXPECT_EQ(err.Message(), "RPM extract failed: not an RPM package: bad lead magic number. Upgrade aborted.");
}

// A header signature protects the payload only through the payload digest in the header. (The
// signatures over header and payload come from rpmsign in extract_rpm_test.cpp.)
TEST(IsSignedTest, SignatureCountsWhenItCoversThePayload) {
  struct Case {
    const char* label;
    std::vector<std::uint32_t> signatureTags;
    bool payloadDigest;
    bool isSigned;
    bool headerOnly;
  };
  // The payload digest decides. With it, either signature tag makes the package signed. Without
  // it, any header signature yields HeaderOnlySignature. With no signature at all, the package is
  // simply unsigned, without that error.
  const std::vector<Case> cases{
      {"none", {}, true, false, false},
      {"RSA header signature with the payload digest", {268}, true, true, false},
      {"DSA header signature with the payload digest", {267}, true, true, false},
      {"RSA header signature alone", {268}, false, false, true},
      {"DSA header signature alone", {267}, false, false, true},
      {"both header signatures alone", {267, 268}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [isSigned, err] = upgrade::IsSigned(readerOf(CraftedPackage(c.signatureTags, c.payloadDigest)));
    EXPECT_EQ(isSigned, c.isSigned);
    EXPECT_EQ(err.Is(upgrade::HeaderOnlySignature()), c.headerOnly) << err.Message();
  }
}

}  // namespace
