#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "misc/hoststats/cpu_info.hpp"
#include "misc/hoststats/disk_usage.hpp"
#include "misc/hoststats/host_id.hpp"
#include "misc/hoststats/host_info.hpp"
#include "misc/hoststats/memory.hpp"
#include "misc/hoststats/platform.hpp"
#include "misc/hoststats/system_stats.hpp"
#include "misc/hoststats/virtualization.hpp"

namespace {

namespace fs = std::filesystem;

// A scratch directory standing in for the root of a host's file system.
class FakeRoot : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("misc-root-" + std::to_string(getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& relative, const std::string& content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << content;
  }
  fs::path root_;
};

TEST(DiskUsage, MeasuresTheRootFileSystemAndFailsForAMissingPath) {
  auto [disk, err] = misc::DiskUsage("/");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(disk.Path, "/");
  EXPECT_GT(disk.Total, 0u);
  EXPECT_LE(disk.Used + disk.Free, disk.Total);
  EXPECT_EQ(disk.UsedPercent, misc::UsedPercent(disk.Used, disk.Free));

  auto missing = misc::DiskUsage("/nonexistent");
  EXPECT_TRUE(missing.err);
  EXPECT_NE(missing.err.Message().find("/nonexistent"), std::string::npos) << missing.err.Message();
}

TEST(DiskUsage, PercentRoundsHalvesAwayFromZero) {
  EXPECT_EQ(misc::UsedPercent(85, 115), 43u);  // 42.5
  EXPECT_EQ(misc::UsedPercent(849, 1151), 42u);  // 42.45
  EXPECT_EQ(misc::UsedPercent(0, 0), 0u);
  EXPECT_EQ(misc::UsedPercent(5, 0), 100u);
}

TEST(ResolveDiskUsage, SkipsPathsThatCannotBeMeasured) {
  auto disks = misc::ResolveDiskUsage({"/:5GB", "/nonexistent", " /tmp:1TB", "/tmp :1TB"});
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Path, "/");
  EXPECT_EQ(disks[1].Path, "/tmp");  // "/tmp " is not a path
}

TEST(Memory, ReadsMeminfo) {
  auto [memory, err] = misc::ParseMeminfo(
      "MemTotal:       16000000 kB\nMemFree:         2000000 kB\nMemAvailable:    9000000 kB\n"
      "Buffers:          500000 kB\nCached:          4000000 kB\nHugePages_Total:       0\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(memory.Total, 16000000ull * 1024);
  EXPECT_EQ(memory.Free, 2000000ull * 1024);
  EXPECT_EQ(memory.Used, 7000000ull * 1024);

  auto old = misc::ParseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  EXPECT_EQ(old.value.Used, 600u * 1024);

  EXPECT_TRUE(misc::ParseMeminfo("Buffers: 1 kB\n").err);
  auto [real, realErr] = misc::Memory();
  ASSERT_FALSE(realErr) << realErr.Message();
  EXPECT_GT(real.Total, real.Free);
}

TEST(CPUInfo, OneRecordPerLogicalProcessor) {
  auto cpus = misc::ParseCpuinfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 167\n"
      "model name\t: Intel(R) Xeon(R) Processor\ncpu MHz\t\t: 2600.125\ncache size\t: 491520 KB\n"
      "cpu cores\t: 2\nflags\t\t: fpu vme\n\n"
      "processor\t: 1\nmodel name\t: Other: with colon\n\n");
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].CPU, 0);
  EXPECT_EQ(cpus[0].Family, "6");
  EXPECT_EQ(cpus[0].Model, "167");
  EXPECT_EQ(cpus[0].ModelName, "Intel(R) Xeon(R) Processor");
  EXPECT_DOUBLE_EQ(cpus[0].Mhz, 2600.125);
  EXPECT_EQ(cpus[0].CacheSize, 491520);
  EXPECT_EQ(cpus[0].Cores, 2);
  EXPECT_EQ(cpus[1].CPU, 1);
  EXPECT_EQ(cpus[1].ModelName, "Other: with colon");
  EXPECT_EQ(cpus[1].Cores, 0);

  auto [real, err] = misc::CPUInfo();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(real.size(), static_cast<std::size_t>(sysconf(_SC_NPROCESSORS_CONF)));
}

TEST(Platform, NameFamilyAndVersionFromOsRelease) {
  struct Case {
    const char* text;
    const char* name;
    const char* family;
    const char* version;
  } cases[] = {
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", "ubuntu", "debian", "22.04"},
      {"ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n", "rocky", "rhel", "9.3"},
      {"ID=mydistro\nID_LIKE=\"other fedora\"\nVERSION_ID='1'\n", "mydistro", "fedora", "1"},
      {"# comment\nID=plain\n", "plain", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    misc::Platform p = misc::ParseOsRelease(c.text);
    EXPECT_EQ(p.name, c.name) << c.text;
    EXPECT_EQ(p.family, c.family) << c.text;
    EXPECT_EQ(p.version, c.version) << c.text;
  }
}

using HostFiles = FakeRoot;

TEST_F(HostFiles, HostIDPrefersTheMachineIDAndFormatsItAsAUUID) {
  EXPECT_EQ(misc::ReadHostID(root_), "");
  Write("sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4E4A31\n");
  EXPECT_EQ(misc::ReadHostID(root_), "4c4c4544-0042-3510-8052-b4c04f4e4a31");
  Write("var/lib/dbus/machine-id", "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  EXPECT_EQ(misc::ReadHostID(root_), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  Write("etc/machine-id", "00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(misc::ReadHostID(root_), "00112233-4455-6677-8899-aabbccddeeff");
  Write("etc/machine-id", "uninitialized\n");  // not an id, so the next source is used
  EXPECT_EQ(misc::ReadHostID(root_), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
}

TEST_F(HostFiles, VirtualizationFromTheMarksLeftOnTheHost) {
  EXPECT_EQ(misc::DetectVirtualization(root_).system, "");
  Write("proc/modules", "kvm_intel 1 0 - Live\nkvm 2 1 kvm_intel, Live\n");
  EXPECT_EQ(misc::DetectVirtualization(root_).role, "host");
  Write("sys/class/dmi/id/sys_vendor", "QEMU\n");
  auto guest = misc::DetectVirtualization(root_);
  EXPECT_EQ(guest.system, "kvm");
  EXPECT_EQ(guest.role, "guest");
  Write(".dockerenv", "");
  EXPECT_EQ(misc::DetectVirtualization(root_).system, "docker");
}

TEST(HostInfo, DescribesThisHost) {
  auto [host, err] = misc::HostInfo();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(host.OS, "linux");
  EXPECT_FALSE(host.Hostname.empty());
  EXPECT_FALSE(host.KernelVersion.empty());
  EXPECT_FALSE(host.KernelArch.empty());
  EXPECT_EQ(host.Platform, misc::ReadPlatform("/").name);
}

TEST(ResolveSystemStats, MeasuresRootWhenNoDisksAreGiven) {
  auto [stats, err] = misc::ResolveSystemStats({});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(stats.HardDisks.size(), 1u);
  EXPECT_EQ(stats.HardDisks[0].Path, "/");
  EXPECT_FALSE(stats.HardDisk);
  EXPECT_GT(stats.VirtualMemory.Total, 0u);
  EXPECT_FALSE(stats.CPU.empty());

  auto [none, noneErr] = misc::ResolveSystemStats({"/nonexistent"});
  ASSERT_FALSE(noneErr);
  EXPECT_TRUE(none.HardDisks.empty());
}

}  // namespace
