/*
 * Sets up a throwaway rpm environment: a home whose .rpmmacros point the database and build tree
 * into a temporary tree, and two generated GnuPG keys. Only the first key is imported into that
 * database. HOME is switched for the world's lifetime so the rpm tool run by the code under test
 * uses the same database. Build runs rpmbuild and then rpmsign with the chosen keyring.
 */
#include "rpm_world.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>

#include "support/process/run_process.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kTrustedUser = "Morvane Upgrade Test <trusted@upgrade.invalid>";
const std::string kUntrustedUser = "Morvane Upgrade Test <untrusted@upgrade.invalid>";

std::string specText(const PackageSpec& spec) {
  // An empty arch means the host's. %install makes a file, a hard link to it and a relative
  // symlink for the extraction tests to check.
  std::string arch = spec.arch.empty() ? HostArch() : spec.arch;
  return "Name: " + spec.name + "\nVersion: " + spec.version + "\nRelease: 1\nSummary: Upgrade test package\n" +
         "License: none\nBuildArch: " + arch + "\n" +
         "%description\nA package for the upgrade tests.\n"
         "%install\n"
         "mkdir -p %{buildroot}/opt/morvane-test/bin\n"
         "echo tool > %{buildroot}/opt/morvane-test/bin/tool\n"
         "ln %{buildroot}/opt/morvane-test/bin/tool %{buildroot}/opt/morvane-test/bin/tool-link\n"
         "ln -s tool %{buildroot}/opt/morvane-test/bin/current\n"
         "%files\n/opt/morvane-test\n";
}

}  // namespace

std::string HostArch() {
  utsname uts{};
  ::uname(&uts);
  return uts.machine;
}

RpmWorld::RpmWorld() {
  fs::create_directories(home_);
  std::string db = (tree_ / "rpmdb").string();
  WriteWholeFile(home_ / ".rpmmacros", "%_dbpath " + db + "\n%_topdir " + (tree_ / "top").string() + "\n");
  if (const char* home = std::getenv("HOME")) savedHome_ = home;
  ::setenv("HOME", home_.c_str(), 1);
  // If either key cannot be made, Run has already recorded a test failure, and the trusted key is
  // never imported.
  if (!MakeKey(trustedKeys_, kTrustedUser) || !MakeKey(untrustedKeys_, kUntrustedUser)) return;
  fs::path key = tree_ / "trusted.asc";
  testsupport::ProcessResult exported = testsupport::RunProcess(
      {"/usr/bin/gpg", "--batch", "--homedir", trustedKeys_.string(), "--armor", "--export", kTrustedUser},
      testsupport::EnvironmentWithout({}), std::chrono::seconds(30));
  WriteWholeFile(key, exported.out);
  // Importing the exported public key is what makes the first key trusted; packages signed with
  // the other key fail verification without it.
  Run({"/usr/bin/rpm", "--import", key.string()}, trustedKeys_);
}

RpmWorld::~RpmWorld() {
  for (const auto& keys : {trustedKeys_, untrustedKeys_}) {
    // Each keyring's gpg-agent is stopped so none keeps running for a directory that is about to
    // be removed.
    testsupport::RunProcess({"/usr/bin/gpgconf", "--homedir", keys.string(), "--kill", "gpg-agent"},
                            testsupport::EnvironmentWithout({}), std::chrono::seconds(10));
  }
  if (savedHome_) {
    ::setenv("HOME", savedHome_->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

bool RpmWorld::Run(const std::vector<std::string>& argv, const fs::path& gnupgHome) {
  // Inherited HOME and GNUPGHOME are dropped and replaced, so each tool sees the world's home and
  // the chosen keyring.
  auto env = testsupport::EnvironmentWithout({"HOME=", "GNUPGHOME="});
  env.push_back("HOME=" + home_.string());
  env.push_back("GNUPGHOME=" + gnupgHome.string());
  testsupport::ProcessResult r = testsupport::RunProcess(argv, env, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << argv[0] << " failed:\n" << r.out << r.err;
  return r.status == 0;
}

bool RpmWorld::MakeKey(const fs::path& gnupgHome, const std::string& user) {
  fs::create_directories(gnupgHome);
  fs::permissions(gnupgHome, fs::perms::owner_all);
  return Run({"/usr/bin/gpg", "--batch", "--pinentry-mode", "loopback", "--passphrase", "", "--quick-gen-key", user, "rsa2048",
              "sign", "never"},
             gnupgHome);
}

std::optional<fs::path> RpmWorld::Build(const PackageSpec& spec, Signing signing) {
  // A fresh numbered directory per build keeps packages from earlier builds out of the search
  // below.
  fs::path out = tree_ / ("build-" + std::to_string(++builds_));
  fs::create_directories(out);
  fs::path specFile = out / "package.spec";
  WriteWholeFile(specFile, specText(spec));
  // The two %{nil} definitions turn off the debuginfo subpackage and post-install processing, so
  // the package holds only what the spec installs.
  if (!Run({"/usr/bin/rpmbuild", "-bb", "--define", "_rpmdir " + out.string(), "--define", "_binary_payload " + spec.payload,
            "--define", "debug_package %{nil}", "--define", "__os_install_post %{nil}", specFile.string()},
           trustedKeys_)) {
    return std::nullopt;
  }
  std::optional<fs::path> package;
  // rpmbuild writes into a subdirectory of _rpmdir, so the whole tree is walked.
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().extension() == ".rpm") package = entry.path();
  }
  EXPECT_TRUE(package) << "rpmbuild made no package in " << out;
  if (!package || signing == Signing::None) return package;
  bool trusted = signing != Signing::Untrusted;
  std::vector<std::string> sign{"/usr/bin/rpmsign", "--define", "__gpg /usr/bin/gpg", "--define",
                                "_gpg_name " + (trusted ? kTrustedUser : kUntrustedUser), "--addsign", package->string()};
  if (signing == Signing::TrustedWhole) sign.insert(sign.begin() + 1, "--rpmv3");
  if (!Run(sign, trusted ? trustedKeys_ : untrustedKeys_)) {
    return std::nullopt;
  }
  return package;
}
