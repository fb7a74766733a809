#include "misc/policy/target_subnets.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "unit/misc/stderr_capture.hpp"

namespace {

namespace asio = boost::asio;

errors::Error Allowed(std::string address, bool carrier, std::vector<std::string> subnets) {
  asio::io_context io;
  errors::Error result = errors::New("not run");
  asio::co_spawn(io, misc::isConnectionToTargetHostAllowed(std::move(address), carrier, std::move(subnets)),
                 [&](std::exception_ptr, errors::Error err) { result = err; });
  io.run();
  return result;
}

std::vector<hostport::IP> IPs(std::initializer_list<const char*> texts) {
  std::vector<hostport::IP> ips;
  for (const char* t : texts) ips.push_back(*hostport::ParseIP(t));
  return ips;
}

TEST(AllowedSubnets, NoSubnetsOrACarrierDialAllowEverything) {
  EXPECT_FALSE(Allowed("name.invalid:22", false, {}));
  EXPECT_FALSE(Allowed("127.0.0.1:22", true, {"10.0.0.0/8"}));
  EXPECT_FALSE(Allowed("name.invalid:22", true, {"not a subnet"}));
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

TEST(AllowedSubnets, ResolvesTheTargetWithTheSystemResolver) {
  EXPECT_FALSE(Allowed("localhost:22", false, {"127.0.0.0/8", "::1/128"}));
  EXPECT_FALSE(Allowed("[::ffff:127.0.0.9]:22", false, {"127.0.0.0/8"}));
  EXPECT_EQ(Allowed("127.0.0.1:22", false, {"10.0.0.0/8"}).Message(),
            "Target 127.0.0.1 does not match any allowed subnet");
  EXPECT_EQ(Allowed("site1/10.0.0.5:22", false, {"10.0.0.0/8"}).Message(),
            "Failed to resolve target site1/10.0.0.5");

  std::string log = LoggedBy([] {
    EXPECT_EQ(Allowed("name.invalid:22", false, {"10.0.0.0/8"}).Message(), "Failed to resolve target name.invalid");
  });
  EXPECT_EQ(log, "[ERROR] Failed to resolve target name.invalid, rejecting access\n");
}

}  // namespace
