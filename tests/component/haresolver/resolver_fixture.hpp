#pragma once

#include <gtest/gtest.h>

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

  bool InLog(const std::string& line) const { return log_.find(line) != std::string::npos; }

  std::string log_;
};

}  // namespace hatest
