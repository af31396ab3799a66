// The media engine's hardware-info service, as far as the SDK utilities use it.
#include "media_engine/rtc_base/hardware_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::base {
namespace {

TEST(HardWareInfoTest, IntelCoreBrandParsing) {
  struct Case {
    const char* brand;
    const char* series;
    int32_t flag;
    int32_t generation;
    const char* extra;
  };
  const Case cases[] = {
      {"Intel Core i7-8700", "Core i7", 4, 8, "Core i7_8"},
      {"Intel Core i7-12700", "Core i7", 4, 12, "Core i7_12"},
      {"Intel Core i7-1165G7", "Core i7", 4, 11, "Core i7_11"},
      {"Intel Core i7-920", "Core i7", 4, 1, "Core i7_1"},
      {"Intel Core Ultra 7 155H", "Core Ultra 7", 64, 1, "Core Ultra 7_1"},
      {"Intel Core i3-N305", "Core i3", 1, 0, "Core i3_N"},
      {"12th Gen Intel Core i5-8400", "Core i5", 2, 12, "Core i5_12"},
      {"Intel Core i7-85", "Core i7", 4, 0, "Core i7"},
      {"Intel Core i9-13900K", "Core i9", 8, 13, "Core i9_13"},
      {"Intel Core i9", "Core i9", 8, 0, "Core i9"},         // nothing after the key
      {"Intel Core i5 Processor", "Core i5", 2, 0, "Core i5"},  // no digits after the key
      {"th Gen Intel Core i7-8700", "Core i7", 4, 0, "Core i7"},  // nothing before "th Gen"
      {"Intel Xeon E5-2680", "", 0, 0, ""},
      {"AMD Ryzen 7 5800X", "", 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    IntelCoreBrand parsed = HardWareInfo::ParseIntelCoreBrand(c.brand);
    EXPECT_EQ(parsed.series, c.series);
    EXPECT_EQ(parsed.series_flag, c.flag);
    EXPECT_EQ(parsed.generation, c.generation);
    EXPECT_EQ(parsed.extra_info, c.extra);
  }
}

TEST(HardWareInfoTest, BrandParsingLogsItsOutcome) {
  CapturingLogSink log;
  ScopedLogSink scoped(&log, LogSeverity::kInfo);
  HardWareInfo::ParseIntelCoreBrand("Intel Core i5 Processor");
  HardWareInfo::ParseIntelCoreBrand("Intel Core i3-N305");
  HardWareInfo::ParseIntelCoreBrand("AMD Ryzen 7 5800X");
  EXPECT_TRUE(log.Contains("Intel Core: parse generation info failed: Intel Core i5 Processor"));
  EXPECT_TRUE(log.Contains("Intel Core brand: 1, N series"));
  EXPECT_TRUE(log.Contains("Intel Core: parse brand failed"));
}

TEST(HardWareInfoTest, CodeTables) {
  struct VendorCase {
    int code;
    const char* name;
  };
  const VendorCase vendors[] = {{0, "Unknown"}, {1, "Intel"}, {2, "AMD"}, {17, "Ampere"},
                                {18, "Unknown"}, {29, "Unknown"}, {30, "Texas Instruments"},
                                {57, "Digital Equipment Corporation"}, {58, "Unknown"}};
  for (const VendorCase& v : vendors) EXPECT_EQ(HardWareInfo::VendorName(v.code), v.name) << v.code;

  struct UarchCase {
    uint32_t code;
    const char* name;
  };
  const UarchCase uarchs[] = {{0, "unknown"},           {0x100100, "P5"},
                              {0x100208, "Haswell"},     {0x10020A, "Sky Lake"},
                              {0x100214, "Skymont"},     {0x100215, "unknown"},
                              {0x100407, "Gracemont"},   {0x200109, "Zen"},
                              {0x20010E, "Zen 5"},       {0x300354, "Cortex-A55r0"},
                              {0x300500, "Cortex-X1"},   {0x70010E, "Apple A15(little cores)"},
                              {0x1000100, "Dhyana"}};
  for (const UarchCase& u : uarchs)
    EXPECT_EQ(HardWareInfo::MicroArchitectureName(u.code), u.name) << std::hex << u.code;
}

TEST(HardWareInfoTest, DescriptionFromTheLibrary) {
  HardWareInfo info(HardWareInfoSettings{});
  CpuInfo cpu = info.GetCpuInfo();
  EXPECT_GT(cpu.logical_cores, 0u);
  EXPECT_GT(cpu.physical_cores, 0u);
  EXPECT_LE(cpu.physical_cores, cpu.logical_cores);
  EXPECT_FALSE(cpu.vendor.empty());
  EXPECT_FALSE(cpu.micro_architecture.empty());
  EXPECT_EQ(cpu.frequency, 0u);
  EXPECT_EQ(info.GetTotalMemory(), 0);
  // The list names every core, core 0 first.
  EXPECT_EQ(info.micro_architecture_list().rfind(cpu.micro_architecture, 0), 0u);
  EXPECT_EQ(std::count(info.micro_architecture_list().begin(),
                       info.micro_architecture_list().end(), ',') + 1,
            static_cast<long>(cpu.physical_cores));
  if (cpu.vendor == "Intel" && !info.brand().empty()) {
    EXPECT_EQ(cpu.brand_series, HardWareInfo::ParseIntelCoreBrand(info.brand()).series);
  }
}

// The first assigned bit of a mask decides; the answer is the processor's
// own, as the compiler's CPU detection reads it.
TEST(HardWareInfoTest, InstructionSupportByTheFirstAssignedBit) {
  HardWareInfo info(HardWareInfoSettings{});
  __builtin_cpu_init();
  const bool sse3 = __builtin_cpu_supports("sse3");
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512f = __builtin_cpu_supports("avx512f");
  const struct {
    int64_t mask;
    bool supported;
  } cases[] = {
      {0, true},                      // asks for nothing
      {0x8, true},                    // bit 3 is not assigned
      {int64_t{1} << 28, true},       // nor are bits from 28 up
      {int64_t{1} << 62, true},
      {0x1, true},                    // SSE and SSE2: every x86-64
      {0x2, true},
      {0x201, true},                  // SSE decides, AVX2 is not looked at
      {0x208, avx2},                  // bit 3 skipped: AVX2 decides
      {0x200, avx2},
      {0x600, avx2},                  // AVX2 before AVX-512 F
      {0x400, avx512f},
      {0x4, sse3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(info.IsInstructionSupported(c.mask), c.supported);
  }
}

TEST(HardWareInfoTest, WithoutTheLibraryOnlyTheCoreCountsAreSet) {
  HardWareInfoSettings settings;
  settings.enable_hardware_info_stats = false;
  HardWareInfo info(settings);
  CpuInfo cpu = info.GetCpuInfo();
  EXPECT_EQ(cpu.logical_cores, static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(cpu.physical_cores, 1u);
  EXPECT_EQ(cpu.frequency, 0u);
  EXPECT_TRUE(cpu.vendor.empty() && cpu.micro_architecture.empty() && cpu.brand_series.empty());
  EXPECT_EQ(cpu.generation, 0);
  EXPECT_TRUE(info.brand().empty() && info.extra_info().empty());
}

TEST(HardWareInfoTest, ProcessInstanceIsCreatedOnce) {
  std::vector<HardWareInfo*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = HardWareInfo::GetInstance(); });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (HardWareInfo* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_FALSE(HardWareInfo::ConfigureInstance(HardWareInfoSettings{}));
}

// Load sampling on clocks of our own. The process CPU time is given as a
// share of all cores, so the expected percentages do not depend on the
// machine.
TEST(HardWareInfoTest, SamplingFollowsTheIntervalAndThePeriod) {
  std::atomic<int64_t> wall_ms{10000};
  std::atomic<int64_t> cpu_ns{0};
  HardWareInfo::Clocks clocks{[&] { return wall_ms.load() * 1000000; },
                              [&] { return cpu_ns.load(); }};
  HardWareInfoSettings settings;
  settings.enable_hardware_info_stats = false;  // settings.stats_interval_ms 2000, period 5000
  HardWareInfo info(settings, clocks);
  const int64_t cores = info.GetLogicalCoreCount();
  ASSERT_GT(cores, 0);
  // Adds CPU time worth |percent| of the machine over |ms| of wall time.
  auto busy = [&](int64_t ms, double percent) {
    cpu_ns += static_cast<int64_t>(cores * ms * 1e6 * percent / 100);
  };

  busy(10000, 50);
  EXPECT_NEAR(info.GetProcessCpuUsage(), 50, 0.02);  // the first call samples

  wall_ms = 11000;
  busy(1000, 100);
  EXPECT_NEAR(info.GetProcessCpuUsage(), 50, 0.02);  // within the interval: no sample

  wall_ms = 12000;
  EXPECT_NEAR(info.GetProcessCpuUsage(), 50, 0.02);  // exactly one interval: still none

  wall_ms = 12001;
  busy(1001, 100);  // with the 1000 ms above: 2001 ms at 100 % since the last sample
  EXPECT_NEAR(info.GetProcessCpuUsage(), 75, 0.02);  // average of 50 and 100
  EXPECT_NEAR(info.GetMaxProcessCpuUsage(), 100, 0.02);

  wall_ms = 15002;  // more than the period since the window began: counters restart
  busy(3001, 30);
  EXPECT_NEAR(info.GetProcessCpuUsage(), 30, 0.02);
  EXPECT_NEAR(info.GetMaxProcessCpuUsage(), 30, 0.02);

  wall_ms = 17100;
  busy(2098, 300);  // more CPU than the machine has: counted as 100 %
  EXPECT_NEAR(info.GetProcessCpuUsage(), 65, 0.02);
  EXPECT_NEAR(info.GetMaxProcessCpuUsage(), 100, 0.02);

  // Nothing on Linux reads these.
  EXPECT_EQ(info.GetSystemCpuUsage(), 0);
  EXPECT_EQ(info.GetProcessMemory(), 0);
  EXPECT_EQ(info.GetSystemMemory(), 0);
}

}  // namespace
}  // namespace vela::base
