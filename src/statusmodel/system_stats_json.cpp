/*
 * Converts the system statistics types to JSON through Boost.JSON's tag_invoke customisation, so
 * json::value_from finds these overloads by argument-dependent lookup in namespace statusmodel.
 * Each part struct becomes an object with camelCase keys. The SystemStats overload builds its
 * object by calling value_from on the nested Disk, VirtualMemory, Host and CPU members, which
 * dispatches back into the overloads here.
 */
#include <boost/json/object.hpp>

#include "statusmodel/system_stats.hpp"

namespace statusmodel {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& jv, const Disk& d) {
  jv = json::object{{"path", d.Path}, {"total", d.Total}, {"used", d.Used}, {"free", d.Free},
                    {"usedPercent", d.UsedPercent}};
}

void tag_invoke(json::value_from_tag, json::value& jv, const VirtualMemory& m) {
  jv = json::object{{"total", m.Total}, {"used", m.Used}, {"free", m.Free}};
}

void tag_invoke(json::value_from_tag, json::value& jv, const Host& h) {
  jv = json::object{{"hostname", h.Hostname},
                    {"os", h.OS},
                    {"platform", h.Platform},
                    {"platformFamily", h.PlatformFamily},
                    {"platformVersion", h.PlatformVersion},
                    {"kernelVersion", h.KernelVersion},
                    {"kernelArch", h.KernelArch},
                    {"virtualizationSystem", h.VirtualizationSystem},
                    {"virtualizationRole", h.VirtualizationRole},
                    {"hostid", h.HostID}};
}

void tag_invoke(json::value_from_tag, json::value& jv, const CPU& c) {
  jv = json::object{{"cpu", c.CPU},   {"family", c.Family}, {"model", c.Model},        {"cores", c.Cores},
                    {"modelName", c.ModelName}, {"mhz", c.Mhz}, {"cacheSize", c.CacheSize}};
}

void tag_invoke(json::value_from_tag, json::value& jv, const SystemStats& s) {
  json::object o;
  // The single disk is written only when HardDisk is set, and the list only when it is non-empty,
  // so either key may be absent; memory, host and cpu are always present.
  if (s.HardDisk) o["disk"] = json::value_from(*s.HardDisk);
  if (!s.HardDisks.empty()) o["disks"] = json::value_from(s.HardDisks);
  o["memory"] = json::value_from(s.VirtualMemory);
  o["host"] = json::value_from(s.Host);
  o["cpu"] = json::value_from(s.CPU);
  jv = std::move(o);
}

}  // namespace statusmodel
