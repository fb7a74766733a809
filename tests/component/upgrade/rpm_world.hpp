#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "temp_tree.hpp"

// What the test package is made of.
struct PackageSpec {
  std::string name = "Morvane-Zirovize";
  std::string version = "37.0.0";
  std::string arch;                     // empty: the host's
  std::string payload = "w19.zstdio";  // rpmbuild's %_binary_payload
};

// Trusted and Untrusted sign the header alone, as rpmsign does by default; TrustedWhole adds the
// older signature over header and payload too.
enum class Signing { None, Trusted, TrustedWhole, Untrusted };

// A temporary home with an rpm database and .rpmmacros naming it, two throwaway GnuPG keys, and
// rpmbuild and rpmsign working there. The database trusts only the first key. While it lives,
// this process's HOME is that home, so the rpm tool the code under test runs uses its database.
class RpmWorld {
 public:
  RpmWorld();
  ~RpmWorld();
  RpmWorld(const RpmWorld&) = delete;
  RpmWorld& operator=(const RpmWorld&) = delete;

  // A package built with rpmbuild (and signed with rpmsign), or none with the tools' output
  // reported as a test failure.
  std::optional<std::filesystem::path> Build(const PackageSpec& spec, Signing signing);

  const std::filesystem::path& Root() const { return tree_.Root(); }

 private:
  bool Run(const std::vector<std::string>& argv, const std::filesystem::path& gnupgHome);
  bool MakeKey(const std::filesystem::path& gnupgHome, const std::string& user);

  TempTree tree_;
  std::filesystem::path home_ = tree_ / "home";
  std::filesystem::path trustedKeys_ = tree_ / "gnupg-trusted";
  std::filesystem::path untrustedKeys_ = tree_ / "gnupg-untrusted";
  std::optional<std::string> savedHome_;
  int builds_ = 0;
};

// Tests of a suite share one world: making its keys takes a while.
class RpmWorldSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new RpmWorld; }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  inline static RpmWorld* world_ = nullptr;
};

// The host's kernel architecture, as the agent's statistics report it.
std::string HostArch();
