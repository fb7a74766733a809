#include "misc/policy/target_subnets.hpp"

#include <gtest/gtest.h>

#include "unit/misc/stderr_capture.hpp"

namespace {

std::vector<hostport::IP> IPs(std::initializer_list<const char*> texts) {
  std::vector<hostport::IP> ips;
  for (const char* t : texts) ips.push_back(*hostport::ParseIP(t));
  return ips;
}

TEST(AllowedSubnets, EveryResolvedAddressMustLieInASubnet) {
  std::vector<std::string> subnets{"127.0.0.0/8", "fd00::/8"};
  EXPECT_FALSE(misc::checkResolvedTarget("db:5432", IPs({"127.0.0.1", "fd00::5"}), subnets));

  std::string log = LoggedBy([&] {
    auto err = misc::checkResolvedTarget("db:5432", IPs({"127.0.0.1", "::1", "fd00::6"}), subnets);
    EXPECT_EQ(err.Message(), "Target ::1 does not match any allowed subnet");
  });
  EXPECT_EQ(log, "[ERROR] Target ::1 (db:5432) does not match any allowed subnet [127.0.0.0/8 fd00::/8]\n");
}

TEST(AllowedSubnets, AnUnreadableSubnetRefuses) {
  std::string log = LoggedBy([] {
    auto err = misc::checkResolvedTarget("db:5432", IPs({"10.0.0.1"}), {"10.0.0.0/8", "10.0.0.0"});
    EXPECT_EQ(err.Message(), "Failed to parse allowed subnets");
  });
  EXPECT_EQ(log, "[ERROR] Failed to parse allowed subnet 10.0.0.0, rejecting access\n");
}

}  // namespace
