/*
 * Checks the JSON that boost::json::value_from makes from statusmodel::SystemStats. Fields map to
 * fixed keys, unset strings appear as "", and the first expectation has no "disks" or "disk" key
 * while neither is set.
 */
#include "statusmodel/system_stats.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

namespace json = boost::json;

TEST(SystemStatsJson, UsesTheDeclaredNamesAndLeavesOutEmptyDisks) {
  statusmodel::SystemStats stats;
  stats.VirtualMemory = {8, 3, 5};
  stats.Host.Hostname = "gw";
  stats.Host.HostID = "id";
  stats.CPU.push_back({0, "6", "167", 2, "Xeon", 2600.5, 512});
  EXPECT_EQ(json::value_from(stats), json::parse(R"({
    "memory": {"total": 8, "used": 3, "free": 5},
    "host": {"hostname": "gw", "os": "", "platform": "", "platformFamily": "", "platformVersion": "",
             "kernelVersion": "", "kernelArch": "", "virtualizationSystem": "", "virtualizationRole": "",
             "hostid": "id"},
    "cpu": [{"cpu": 0, "family": "6", "model": "167", "cores": 2, "modelName": "Xeon", "mhz": 2600.5,
             "cacheSize": 512}]
  })"));

  // Once HardDisks has an entry, a "disks" array holding it appears, and the assigned HardDisk
  // shows up as a "disk" object.
  stats.HardDisks.push_back({"/", 100, 40, 60, 40});
  stats.HardDisk = statusmodel::Disk{"/data", 1, 1, 0, 100};
  json::value v = json::value_from(stats);
  EXPECT_EQ(v.at("disks"), json::parse(R"([{"path": "/", "total": 100, "used": 40, "free": 60, "usedPercent": 40}])"));
  EXPECT_EQ(v.at("disk").at("path"), "/data");
}

}  // namespace
