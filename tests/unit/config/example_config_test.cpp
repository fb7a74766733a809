/*
 * Copies the packaged example into /opt/morvane/etc, reads it in an EXPECT_EXIT child, and matches
 * one reported line of settings against the expected values.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "textfmt/textfmt.hpp"
#include "unit/config/config_file.hpp"

namespace {

using configtest::ExitReporting;

// Reads under a second name inside the child, so the parent keeps its one-entry list of names. The
// report goes to standard error, where EXPECT_EXIT looks for it.
[[noreturn]] void ReadExample() {
  config::ReadSettings({"example-config"});
  ExitReporting(textfmt::Sprintf(
      "retry=%d max_instances=%d cidr=%s upgrades=%t buffer=%d user=%d endpoints=%d "
      "urlbar=%t secret=%t ca=%t",
      config::GetIntWithDefault("retry_interval", 0), config::GetIntWithDefault("max_instances", 0),
      config::GetString("docker_container_subnet_cidr"),
      config::GetBoolWithDefault("remote_upgrades.allow_remote_upgrades", false),
      config::GetIntWithDefault("web_filetransfer.max_buffer_size", 0),
      config::GetIntWithDefault("web_filetransfer.morvane_user_id", 0),
      config::GetStringSlice("morvane_instance_endpoints").size(),
      config::HasSetting("web_container.enable_urlbar"),
      config::HasSetting("auth_credentials_client_secret"), config::HasSetting("API_CA_CRT")));
}

// The shipped example must parse and say what the agent does without it.
TEST(ExampleConfigTest, ParsesAndShowsTheDefaults) {
  // The threadsafe style starts the child by running the test binary anew, instead of forking a
  // process that may hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::create_directories(configtest::kEtc);
  std::filesystem::copy_file(MORVANE_SOURCE_DIR "/packaging/example-config.toml",
                             configtest::kEtc + "/example-config.toml",
                             std::filesystem::copy_options::overwrite_existing);
  // Literal escapes the expected line, so the dots in it match only themselves.
  EXPECT_EXIT(ReadExample(), ::testing::ExitedWithCode(0),
              configtest::Literal("retry=300 max_instances=16 cidr=172.24.0.0/16 upgrades=true "
                                  "buffer=262144 user=-1 endpoints=0 urlbar=false secret=false ca=false"));
}

}  // namespace
