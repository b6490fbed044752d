/*
 * Feeds the hardware readers prepared sources and checks the facts they return and the profile
 * built from them. The Linux reader takes its folder as a parameter, so a temporary folder plays
 * the part of /proc; the Mac reader runs a scripted sysctl from PATH. An unknown fact travels as
 * zero bytes or an empty name, and profileFromFacts replaces it with a default. The disk test asks
 * the real file system instead.
 */
#include "platform/hardware.h"

#include <sys/statvfs.h>

#include <vector>

#include <gtest/gtest.h>

#include "engine/hardware_profile.h"
#include "fake_tools.h"
#include "support/sandbox.h"

namespace zephyn {
namespace {

constexpr std::uint64_t GiB = 1ULL << 30;

TEST(LinuxHardwareFacts, ReadFromProc) {
  test::TempDir proc;
  test::writeWholeFile(proc.file("meminfo"),
                       "MemTotal:       16303412 kB\nMemFree:         1000 kB\n");
  test::writeWholeFile(proc.file("cpuinfo"),
                       "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                       "model name\t: Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz\n\n"
                       "processor\t: 1\nmodel name\t: other\n");
  // The core count is the caller's 6, not the two processor records in the file, and the first
  // model name wins over the later "other".
  HardwareFacts f = linuxHardwareFacts(proc.path(), 6);
  EXPECT_EQ(f.logicalCores, 6);
  EXPECT_EQ(f.totalRamBytes, 16303412ULL * 1024);
  EXPECT_EQ(f.cpuName, "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz");
}

TEST(LinuxHardwareFacts, MissingOrUnreadableSourcesLeaveFactsUnknown) {
  test::TempDir proc;
  HardwareFacts none = linuxHardwareFacts(proc.path(), 2);
  EXPECT_EQ(none.totalRamBytes, 0u);
  EXPECT_EQ(none.cpuName, "");

  // Both files exist now but give nothing usable: the amount is not a number, and no line carries
  // a model name.
  test::writeWholeFile(proc.file("meminfo"), "MemTotal: lots kB\n");
  test::writeWholeFile(proc.file("cpuinfo"), "processor\t: 0\nHardware\t: BCM2835\n");
  HardwareProfile p = profileFromFacts(linuxHardwareFacts(proc.path(), 2));
  EXPECT_EQ(p.totalRamBytes, 8 * GiB);
  EXPECT_EQ(p.cpuName, "Apple Silicon (M-Series)");
}

TEST(LinuxHardwareFacts, TheRealMachineReportsItsFacts) {
  HardwareFacts f = linuxHardwareFacts("/proc", availableLogicalProcessors());
  EXPECT_GE(f.logicalCores, 1);
  EXPECT_GT(f.totalRamBytes, 0u);
}

TEST(MacHardwareFacts, AskSysctlForMemoryAndBrand) {
  test::FakeTools tools;
  tools.addScript("sysctl",
                  "case \"$2\" in\n"
                  "  hw.memsize) echo 17179869184 ;;\n"
                  "  machdep.cpu.brand_string) echo '  Apple M2 Pro  ' ;;\n"
                  "  *) exit 1 ;;\n"
                  "esac\n");
  // 17179869184 is 16 * 2^30, and the blanks around the brand are trimmed.
  HardwareFacts f = macHardwareFacts(captureToolOutput, 10);
  EXPECT_EQ(f.totalRamBytes, 16 * GiB);
  EXPECT_EQ(f.cpuName, "Apple M2 Pro");
  EXPECT_EQ(tools.calls("sysctl"), (std::vector<test::FakeTools::Call>{
                                       {"-n", "hw.memsize"}, {"-n", "machdep.cpu.brand_string"}}));
  EXPECT_EQ(profileFromFacts(f).tierLabel, "옵티멈 퍼포먼스 시스템");
}

TEST(MacHardwareFacts, FailingOrOddSysctlFallsBack) {
  struct Case {
    const char* name;
    bool present;
    const char* output;
    int status;
  };
  // The failing case prints a valid 16 GiB figure, so its exit status alone must discard it. "16
  // GB" must be refused as a whole, not read as 16.
  const Case cases[] = {
      {"missing", false, "", 0},
      {"failing", true, "17179869184\n", 1},
      {"zero and blank", true, "0\n", 0},
      {"not a number", true, "16 GB\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeTools tools;
    if (c.present) tools.add("sysctl", c.output, c.status);
    HardwareProfile p = profileFromFacts(macHardwareFacts(captureToolOutput, 8));
    EXPECT_EQ(p.totalRamBytes, 8 * GiB);
  }
  test::FakeTools tools;
  // A brand made of blanks trims to nothing and so counts as unknown.
  tools.add("sysctl", " \n\t");
  EXPECT_EQ(profileFromFacts(macHardwareFacts(captureToolOutput, 8)).cpuName,
            "Apple Silicon (M-Series)");
}

TEST(DiskSpace, MissingFolderReportsTheRootVolume) {
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  DiskSpaceInfo missing = GetDiskSpace("/no/such/folder/anywhere");
  EXPECT_EQ(missing.drive, "/");
  // f_blocks counts units of f_frsize bytes; the cast widens the product to 64 bits.
  EXPECT_EQ(missing.totalBytes, static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize);

  test::TempDir dir;
  DiskSpaceInfo here = GetDiskSpace(dir.path());
  EXPECT_EQ(here.drive, "/");
  EXPECT_GT(here.totalBytes, 0u);
  EXPECT_LE(here.freeBytes, here.totalBytes);
}

}  // namespace
}  // namespace zephyn
