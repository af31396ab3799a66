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


// A processor of the test's own: the features it lists, and the bits asked.
class FakeFeatures : public CpuFeatureSource {
 public:
  explicit FakeFeatures(std::vector<int> bits) : bits_(std::move(bits)) {}
  bool HasFeature(int bit) const override {
    asked_.push_back(bit);
    return std::find(bits_.begin(), bits_.end(), bit) != bits_.end();
  }
  mutable std::vector<int> asked_;

 private:
  std::vector<int> bits_;
};

TEST(HardWareInfoTest, DevicePerformanceLevelFollowsTheFirstAssignedBitAndCapsAtFour) {
  const FakeFeatures avx2({9});
  const FakeFeatures avx512_only({10});
  const FakeFeatures none({});
  struct Case {
    const char* name;
    const FakeFeatures* cpu;
    uint32_t level;
    int64_t mask;
    uint32_t expected;
    std::vector<int> asked;
    const char* line;
  };
  const Case cases[] = {
      {"no mask: no check, capped", &none, 7, 0, 4, {}, "VerifyDevicePerformanceLevel ret: 4"},
      {"AVX2 missing", &none, 2, 0x200, 0, {9}, "VerifyDevicePerformanceLevel: instruction 512 not support"},
      {"AVX2 present", &avx2, 2, 0x200, 2, {9}, "VerifyDevicePerformanceLevel ret: 2"},
      {"0x600 asks AVX2 only", &avx2, 3, 0x600, 3, {9}, "VerifyDevicePerformanceLevel ret: 3"},
      {"0x600 without AVX2", &avx512_only, 3, 0x600, 0, {9},
       "VerifyDevicePerformanceLevel: instruction 1536 not support"},
      {"SSE is never asked", &none, 1, 0x1, 1, {}, "VerifyDevicePerformanceLevel ret: 1"},
      {"a level read from a negative number", &none, 0xFFFFFFFFu, 0, 4, {}, "VerifyDevicePerformanceLevel ret: 4"},
      {"only unassigned bits", &none, 2, int64_t{1} << 40, 2, {}, "VerifyDevicePerformanceLevel ret: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HardWareInfo info(HardWareInfoSettings{}, HardWareInfo::Clocks{[] { return int64_t{0}; }, [] { return int64_t{0}; }},
                      c.cpu);
    c.cpu->asked_.clear();
    CapturingLogSink log;
    ScopedLogSink scoped(&log, LogSeverity::kInfo);
    DevicePerformanceEntry entry;
    entry.performance_level = c.level;
    entry.x86_mask = c.mask;
    entry.skip_check = true;  // neither flag nor the ARM mask plays a part
    entry.force_unavailable = true;
    entry.arm_mask = 0x200;
    EXPECT_EQ(info.VerifyDevicePerformanceLevel(entry), c.expected);
    EXPECT_EQ(c.cpu->asked_, c.asked);
    EXPECT_EQ(log.LinesContaining(c.line).size(), 1u);
  }
}

TEST(HardWareInfoTest, InstructionFlagsComeFromTheFeatureSourceOnce) {
  const FakeFeatures cpu({2, 4, 9, 27, 3, 30});  // 3 and 30 are not assigned
  HardWareInfo on(HardWareInfoSettings{}, HardWareInfo::Clocks{[] { return int64_t{0}; }, [] { return int64_t{0}; }},
                  &cpu);
  EXPECT_EQ(on.instruction_flags(), uint64_t{0x1 | 0x2 | 0x4 | 0x10 | 0x200 | (1 << 27)});
  HardWareInfoSettings off;
  off.enable_instruction_set = false;
  EXPECT_EQ(HardWareInfo(off, HardWareInfo::Clocks{[] { return int64_t{0}; }, [] { return int64_t{0}; }}, &cpu)
                .instruction_flags(),
            0u);
  HardWareInfoSettings no_library;
  no_library.enable_hardware_info_stats = false;
  EXPECT_EQ(HardWareInfo(no_library, HardWareInfo::Clocks{[] { return int64_t{0}; }, [] { return int64_t{0}; }}, &cpu)
                .instruction_flags(),
            0u);
}

// Clocks of a test: wall, process CPU and thread CPU time, in ns.
struct TestClocks {
  std::atomic<int64_t> wall_ms{10000};
  std::atomic<int64_t> process_ns{0};
  std::atomic<int64_t> thread_ns{0};
  HardWareInfo::Clocks clocks() {
    return {[this] { return wall_ms.load() * 1000000; }, [this] { return process_ns.load(); },
            [this] { return thread_ns.load(); }};
  }
};

HardWareInfoSettings OsCoresOnly() {
  HardWareInfoSettings settings;
  settings.enable_hardware_info_stats = false;
  return settings;
}

// Scopes add their thread's CPU time; at each process CPU sample the shares
// become percentages of the process CPU time of the interval.
TEST(HardWareInfoTest, ThreadSharesOfTheProcessCpuTime) {
  TestClocks t;
  HardWareInfo info(OsCoresOnly(), t.clocks());
  EXPECT_EQ(info.GetThreadCpuUsage(), "");  // first sample; no scope yet
  {
    ThreadCpuScope encoder("video_encoder", &info);
    t.thread_ns += 300000000;
  }
  {
    ThreadCpuScope again("video_encoder", &info);  // the same entry
    t.thread_ns += 100000000;
  }
  info.AddThreadCpuTime("audio", 250000000);
  info.AddThreadCpuTime("", 1000);        // ignored
  info.AddThreadCpuTime("audio", 0);      // ignored
  info.AddThreadCpuTime("audio", -5000);  // ignored
  t.wall_ms += 2001;
  t.process_ns += 1000000000;
  EXPECT_EQ(info.GetThreadCpuUsage(), "{ audio:25 } { video_encoder:40 } ");
  // Within the interval the shares stay.
  t.wall_ms += 1000;
  EXPECT_EQ(info.GetThreadCpuUsage(), "{ audio:25 } { video_encoder:40 } ");
  // An interval in which the process used no CPU time: 0, never nan or inf.
  info.AddThreadCpuTime("audio", 1000);
  t.wall_ms += 1001;
  const std::string idle = info.GetThreadCpuUsage();
  EXPECT_EQ(idle, "{ audio:0 } { video_encoder:0 } ");
  EXPECT_EQ(idle.find("nan"), std::string::npos);
  EXPECT_EQ(idle.find("inf"), std::string::npos);
  // Six significant digits.
  info.AddThreadCpuTime("audio", 1);
  t.process_ns += 3;
  t.wall_ms += 2001;
  EXPECT_EQ(info.GetThreadCpuUsage(), "{ audio:33.3333 } { video_encoder:0 } ");
}

TEST(HardWareInfoTest, ScopesMeasureNothingWithTheMonitorOff) {
  TestClocks t;
  HardWareInfoSettings settings = OsCoresOnly();
  settings.enable_thread_cpu_monitor = false;
  HardWareInfo info(settings, t.clocks());
  {
    ThreadCpuScope scope("video_encoder", &info);
    t.thread_ns += 500000000;
  }
  t.wall_ms += 2001;
  t.process_ns += 1000000000;
  EXPECT_EQ(info.GetThreadCpuUsage(), "");
}

// The real thread clock: a scope around work on this thread adds its time.
TEST(HardWareInfoTest, AScopeOnTheSystemThreadClockAddsItsWork) {
  HardWareInfo info(OsCoresOnly());
  EXPECT_EQ(info.GetThreadCpuUsage(), "");
  {
    ThreadCpuScope scope("spin", &info);
    const int64_t start = info.ThreadCpuNowNs();
    while (info.ThreadCpuNowNs() - start < 20000000) {
    }
  }
  // Sampled after the interval passes; the spin was at least 20 ms of this
  // process's CPU time, so its share is above 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(2010));
  const std::string text = info.GetThreadCpuUsage();
  ASSERT_EQ(text.rfind("{ spin:", 0), 0u) << text;
  EXPECT_GT(std::atof(text.c_str() + 7), 0.0) << text;
}

TEST(HardWareInfoTest, LoadEdgesAndTheReadersLinuxLacks) {
  TestClocks t;
  HardWareInfo info(OsCoresOnly(), t.clocks());
  info.SetLogicalCoreCountForTesting(0);
  t.process_ns += 5000000000;
  EXPECT_EQ(info.GetProcessCpuUsage(), 0);  // 0 cores: no share
  EXPECT_EQ(info.GetMaxProcessCpuUsage(), 0);
  EXPECT_EQ(info.GetAverageProcessMemory(), 0);
  EXPECT_EQ(info.GetAverageSystemMemory(), 0);
  EXPECT_EQ(info.GetSystemCpuUsage(), 0);
  EXPECT_EQ(info.GetMaxSystemCpuUsage(), 0);
  EXPECT_EQ(info.GetGpuUsage(), "");
  // The baseline restarts: the next sample measures only from here.
  info.SetLogicalCoreCountForTesting(1);
  t.wall_ms += 6000;  // past the period: the window restarts too
  t.process_ns += 99000000000;
  info.ResetProcessCpuBaseline();
  t.wall_ms += 1000;
  t.process_ns += 250000000;  // a quarter of the one core for that second
  EXPECT_NEAR(info.GetProcessCpuUsage(), 25, 0.01);
}

}  // namespace
}  // namespace vela::base
