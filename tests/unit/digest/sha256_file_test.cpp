/*
 * Checks digest::SHA256HexForFile, which returns the lower-case hex SHA-256 of a file's bytes, or
 * an error naming the failing step and the path. One temp file is rewritten and truncated for each
 * case, then removed.
 */
#include "digest/sha256_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The three contents are the standard SHA-256 test vectors: empty input, "abc" and one million 'a'
// characters.
TEST(SHA256HexForFile, DigestsOfKnownContent) {
  fs::path file = fs::temp_directory_path() / "morvane-sha256-test";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read.
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [content, sum] : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    auto [hex, err] = digest::SHA256HexForFile(file.string());
    EXPECT_FALSE(err);
    EXPECT_EQ(hex, sum) << content.size() << " bytes";
  }
  fs::remove(file);
}

// A directory opens but fails on read, so its message starts with "read", while a missing path
// fails at "open".
TEST(SHA256HexForFile, UnreadablePathsFailWithoutBlocking) {
  fs::path fifo = fs::temp_directory_path() / "morvane-sha256-fifo";
  // A FIFO left by an earlier run would make mkfifo fail, so it is removed first.
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, std::string>> cases{
      {"/nonexistent/file", "open /nonexistent/file: No such file or directory"},
      {fs::temp_directory_path(), "read " + fs::temp_directory_path().string() + ": Is a directory"},
      // A FIFO without a writer reads as empty; it never holds the caller.
      {fifo, ""},
  };
  for (const auto& [path, message] : cases) {
    auto [hex, err] = digest::SHA256HexForFile(path.string());
    EXPECT_EQ(err.Message(), message) << path;
  }
  fs::remove(fifo);
}

}  // namespace
