/*
 * Holds the host statistics records and declares their Boost.JSON conversions, found by
 * boost::json::value_from through tag_invoke. SystemStats gathers an optional single disk, a list
 * of disks, memory totals, host identity and a list of CPU records.
 */
#pragma once

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Host statistics records; the JSON forms use the declared field names.
namespace statusmodel {

struct Disk {
  std::string Path;
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Free = 0;
  // A whole number, so fractions of a percent are not kept.
  std::uint64_t UsedPercent = 0;
};

struct VirtualMemory {
  std::uint64_t Total = 0;
  std::uint64_t Used = 0;
  std::uint64_t Free = 0;
};

struct Host {
  std::string Hostname;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostID;
};

struct CPU {
  std::int32_t CPU = 0;
  std::string Family;
  std::string Model;
  std::int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
  std::int32_t CacheSize = 0;
};

struct SystemStats {
  std::optional<statusmodel::Disk> HardDisk;  // never filled
  std::vector<statusmodel::Disk> HardDisks;
  // The types are qualified with statusmodel:: because the members named VirtualMemory, Host and
  // CPU hide those type names inside SystemStats.
  statusmodel::VirtualMemory VirtualMemory;
  statusmodel::Host Host;
  std::vector<statusmodel::CPU> CPU;
};

// Each overload lets boost::json::value_from turn one record into a JSON value; they are found by
// argument-dependent lookup in this namespace.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Disk& d);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const VirtualMemory& m);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Host& h);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const CPU& c);
// "disk" and "disks" are left out when empty.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const SystemStats& s);

}  // namespace statusmodel
