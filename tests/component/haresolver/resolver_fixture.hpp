#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "haresolver/ha_resolver.hpp"
#include "logging/logging.hpp"
#include "support/private_opt.hpp"
#include "support/run_sync.hpp"
#include "unit/config/config_file.hpp"

#include "component/haresolver/balancer.hpp"

namespace hatest {

// A resolver with the settings the agent would give it for `url`, and the log of what it did.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::EmptyPrivateOpt()) << testsupport::kNotPrivateOpt;
    configtest::LoadConfig("");
    logging::SetShouldWeLogToStdout(true);
    logging::SetLoggingLevel("DEBUG");
  }

  static haresolver::Params For(const std::string& url, std::vector<std::string> known = {"SRV"}) {
    haresolver::Params params;
    params.APIEndPoint = url;
    params.TrustAnchorCertificate = SharedPki().ca.PEM();
    params.KnownCookies = std::move(known);
    return params;
  }

  static std::shared_ptr<haresolver::HAResolver> Make(haresolver::Params params) {
    auto [resolver, err] = haresolver::NewHAResolver(std::move(params));
    EXPECT_FALSE(err) << err.Message();
    return resolver;
  }

  // Runs the work with standard error captured into log_.
  template <class T>
  T Logged(boost::asio::awaitable<T> work) {
    testing::internal::CaptureStderr();
    T result = devserver::RunSync(std::move(work));
    log_ = testing::internal::GetCapturedStderr();
    return result;
  }

  // Whether a line "[LEVEL] text\n" was logged; the source location after the level is skipped.
  bool InLog(const std::string& line) const { return LogHas(log_, line); }

  static bool LogHas(const std::string& log, const std::string& line) {
    std::string tag = line.substr(0, line.find(' ') + 1);
    std::string text = line.substr(tag.size(), line.size() - tag.size() - 1);
    std::istringstream lines(log);
    for (std::string got; std::getline(lines, got);) {
      auto at = got.find(tag);
      if (at == std::string::npos) continue;
      std::string rest = got.substr(at + tag.size());
      if (rest == text) return true;
      // "file.cpp:12 text"
      auto blank = rest.find(' ');
      if (blank != std::string::npos && rest.substr(0, blank).find(".cpp:") != std::string::npos &&
          rest.substr(blank + 1) == text) {
        return true;
      }
    }
    return false;
  }

  std::string log_;
};

}  // namespace hatest
