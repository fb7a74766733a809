/*
 * Feeds hand-built cpio archives, raw or zstd-compressed, to upgrade::UnpackPayload and checks the
 * tree it makes in a per-test incoming directory. A sibling outside directory is the target that
 * hostile archives try to reach. The umask is fixed in SetUp so the expected modes do not depend
 * on the environment. Each refusal is checked for its error text and for leaving both directories
 * empty.
 */
#include "upgrade/unpack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cpio_writer.hpp"
#include "temp_tree.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::CpioArchive;
using testsupport::CpioEntry;

std::string zstdCompress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  // The buffer is sized by ZSTD_compressBound, then cut to the length the level-3 compression
  // returns.
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    fs::create_directories(incoming_);
    fs::create_directories(outside_);
  }

  errors::Error Unpack(const std::string& payload, const std::string& compressor = "uncompressed",
                       std::uint64_t limit = upgrade::kDefaultUnpackLimit) {
    // Views the string's bytes in place as the unsigned span UnpackPayload takes.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    return upgrade::UnpackPayload(bytes, compressor, incoming_.string(), limit);
  }

  TempTree tree_;
  fs::path incoming_ = tree_ / "incoming";
  fs::path outside_ = tree_ / "outside";
};

TEST_F(UnpackTest, RecreatesEveryKindOfEntry) {
  // The modes cover a directory, a regular file, a symbolic link and a FIFO; the last three
  // entries form one hard-link group of three names.
  auto err = Unpack(CpioArchive({
      {"./opt", 040750},
      {"./opt/app/bin/tool", 0100755, "tool"},
      {"./opt/link", 0120777, "app/bin/tool"},
      {"./opt/pipe", 010640},
      // newc carries the data of hard-linked files with the last name.
      {"./opt/first", 0100644, "", 3, 77},
      {"./opt/second", 0100644, "", 3, 77},
      {"./opt/third", 0100644, "shared", 3, 77},
  }));
  ASSERT_FALSE(err) << err.Message();

  fs::path opt = incoming_ / "opt";
  EXPECT_EQ(fs::status(opt).permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(opt / "app").permissions(), fs::perms(0755)) << "a missing parent is made with 0755";
  EXPECT_EQ(ReadWholeFile(opt / "app/bin/tool"), "tool");
  EXPECT_EQ(fs::status(opt / "app/bin/tool").permissions(), fs::perms(0644)) << "0666 under the umask";
  ASSERT_TRUE(fs::is_symlink(opt / "link"));
  EXPECT_EQ(fs::read_symlink(opt / "link"), "app/bin/tool");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(opt / "pipe")));
  for (const char* name : {"first", "second", "third"}) {
    EXPECT_EQ(ReadWholeFile(opt / name), "shared") << name;
    EXPECT_TRUE(fs::equivalent(opt / name, opt / "third")) << name;
  }
  EXPECT_EQ(fs::hard_link_count(opt / "third"), 3u);
}

TEST_F(UnpackTest, ExistingEntriesAreReplacedNeverWrittenThrough) {
  // Each pre-existing name leads outside incoming: a hard link to an outside file and a symlink to
  // an outside path. Writing through either would change or create something there.
  WriteWholeFile(outside_ / "secret", "secret");
  fs::create_hard_link(outside_ / "secret", incoming_ / "hardlinked");
  fs::create_symlink(outside_ / "other", incoming_ / "symlinked");
  fs::create_directory(incoming_ / "dir");

  auto err = Unpack(CpioArchive({{"hardlinked", 0100644, "new"}, {"symlinked", 0100644, "new"}, {"dir", 040755}}));
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(ReadWholeFile(outside_ / "secret"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "other"));
  EXPECT_EQ(ReadWholeFile(incoming_ / "hardlinked"), "new");
  // A link count of 1 shows the name was replaced by a new file instead of the shared one being
  // rewritten.
  EXPECT_EQ(fs::hard_link_count(incoming_ / "hardlinked"), 1u);
  EXPECT_FALSE(fs::is_symlink(incoming_ / "symlinked"));
  EXPECT_TRUE(fs::is_directory(incoming_ / "dir")) << "an existing directory is accepted";
}

struct Hostile {
  const char* label;
  std::vector<CpioEntry> entries;
  std::string error;  // what the error's text holds
};

// Every refusal also removes what the unpacking made before it, so each archive starts with an
// entry that is fine.
TEST_F(UnpackTest, HostileArchivesAreRefusedAndLeaveNothing) {
  std::string outside = outside_.string();
  std::string absolute = outside + "/absolute";
  // The two symlinked hard-link cases differ only in which name carries the data. The refusal must
  // come whether the path through the link is written with data or linked to data already written.
  const std::vector<Hostile> cases{
      {"parent steps", {{"../outside/x", 0100644, "x"}}, R"(invalid cpio path "../outside/x")"},
      {"parent steps before a path", {{"../../etc/x", 0100644, "x"}}, R"(invalid cpio path "../../etc/x")"},
      {"parent steps inside the path", {{"a/../../outside/x", 0100644, "x"}}, R"(invalid cpio path "a/../../outside/x")"},
      {"absolute path", {{absolute, 0100644, "x"}}, "invalid cpio path \"" + absolute + "\""},
      {"file through a symbolic link",
       {{"s", 0120777, outside}, {"s/x", 0100644, "x"}},
       R"(cpio path "s/x": s is a symbolic link)"},
      {"directory through a symbolic link",
       {{"s", 0120777, outside}, {"s/d", 040755}},
       R"(cpio path "s/d": s is a symbolic link)"},
      {"hard link through a symbolic link",
       {{"s", 0120777, outside}, {"h", 0100644, "", 2, 9}, {"s/h", 0100644, "x", 2, 9}},
       R"(cpio path "s/h": s is a symbolic link)"},
      {"hard link whose data comes first",
       {{"s", 0120777, outside}, {"h", 0100644, "x", 2, 9}, {"s/h", 0100644, "", 2, 9}},
       R"(cpio path "s/h": s is a symbolic link)"},
      {"hard link named outside", {{"../outside/h", 0100644, "x", 2, 9}}, R"(invalid cpio path "../outside/h")"},
      {"character device", {CpioEntry("null", 020666).Device(1, 3)}, R"(device entry "null" refused)"},
      {"block device", {CpioEntry("sda", 060660).Device(8, 0)}, R"(device entry "sda" refused)"},
      {"socket", {{"sock", 0140644}}, "unknown file mode 0140644 for sock"},
      {"hard links without their data", {{"h1", 0100644, "", 2, 5}}, "hardlinks missing"},
      {"file through a file", {{"f", 0100644, "x"}, {"f/x", 0100644, "x"}},
       R"(cpio path "f/x": f is not a directory)"},
      {"file larger than the payload",
       {CpioEntry("big", 0100644, "abc").DeclaredSize(1u << 20)},
       "reading big from the payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<CpioEntry> entries{{"fine/file", 0100644, "fine"}};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    auto err = Unpack(CpioArchive(entries));
    ASSERT_TRUE(err);
    // Only a substring is matched, so surrounding context in the message may vary.
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    EXPECT_TRUE(IsEmptyDirectory(incoming_)) << "what was made before the refusal is removed";
    EXPECT_TRUE(IsEmptyDirectory(outside_));
  }
}

TEST_F(UnpackTest, TruncatedPayloadIsRefused) {
  std::string archive = CpioArchive({{"a", 0100644, "aaaa"}, {"b", 0100644, "bbbb"}});
  // Cut points run from inside the first entry's 110-byte header to 10 bytes short of the end.
  // Each cut must be reported as a payload error with nothing left behind.
  for (std::size_t cut : {std::size_t{50}, std::size_t{130}, archive.size() - 130, archive.size() - 10}) {
    SCOPED_TRACE(cut);
    auto err = Unpack(archive.substr(0, cut));
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("payload"), std::string::npos) << err.Message();
    EXPECT_TRUE(IsEmptyDirectory(incoming_));
  }
}

TEST_F(UnpackTest, DecompressionBombsStopAtTheLimit) {
  const std::uint64_t limit = 1 << 20;
  std::vector<CpioEntry> many;
  // Even with no data, 20000 newc entries need 110-byte headers, 2,200,000 bytes before names and
  // more than twice the limit. So the limit must count more than file contents.
  for (int i = 0; i < 20000; ++i) many.push_back({"d/f" + std::to_string(i), 0100644});
  const std::vector<std::pair<const char*, std::string>> bombs{
      {"one large file", CpioArchive({{"zeros", 0100644, std::string(64 << 20, '\0')}})},
      {"many empty files", CpioArchive(many)},
  };
  for (const auto& [label, archive] : bombs) {
    SCOPED_TRACE(label);
    std::string compressed = zstdCompress(archive);
    // Compressed input stays under 262144 bytes, a quarter of the limit, so the refusal can only
    // come from the unpacked size.
    ASSERT_LT(compressed.size(), limit / 4);
    auto err = Unpack(compressed, "zstd", limit);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "payload unpacks to more than 1048576 bytes, refused");
    EXPECT_TRUE(IsEmptyDirectory(incoming_));
  }
}

TEST_F(UnpackTest, PayloadThatIsNotWhatItsCompressorSaysIsRefused) {
  std::string archive = CpioArchive({{"a", 0100644, "a"}});
  // An unknown compressor name fails before any decoding, and a known name that does not fit the
  // data fails while decoding. gzip is the exception: plain data passes through it and unpacks.
  EXPECT_EQ(Unpack(archive, "lzip").Message(), R"(unsupported payload compressor "lzip")");
  EXPECT_EQ(Unpack(archive, "xz").Message(), "payload is not xz data");
  EXPECT_EQ(Unpack(zstdCompress(archive), "bzip2").Message(), "payload: Unrecognized archive format");
  ASSERT_FALSE(Unpack(archive, "gzip")) << "plain data reads as gzip, as in rpm";
  EXPECT_EQ(ReadWholeFile(incoming_ / "a"), "a");
}

}  // namespace
