/*
 * Drives the sources through real registries: each test starts one with fixed load figures or with
 * hardware information, collects, and compares event names, attributes and log lines. Collecting
 * empties the queue, so a second collection shows only what was queued since the first, plus a new
 * load sample. Names are compared sorted because events of the same millisecond have no fixed
 * order. The source table is shared by the whole process, so tests stop the registries they start,
 * except where one is destroyed on purpose to leave its entry behind.
 */
#include "media_engine/stats/system_info_stats_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/hardware_info.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace {

// Fixed answers make the expected attributes computable: a frequency of 2400000 must be reported
// as 2400.0. Both texts start empty, which leaves their attributes out until a test fills them.
class FakeLoad : public SystemLoadReader {
 public:
  uint32_t LogicalCores() override { return 8; }
  uint64_t CpuFrequency() override { return 2400000; }
  int64_t TotalMemory() override { return 16384; }
  double ProcessCpu() override { return 12.5; }
  double MaxProcessCpu() override { return 30; }
  double SystemCpu() override { return 40; }
  double MaxSystemCpu() override { return 75.5; }
  int64_t ProcessMemory() override { return (int64_t{1} << 32) + 300; }  // low 32 bits reported
  int64_t SystemMemory() override { return 9000; }
  std::string ThreadCpuText() override { return thread_text; }
  std::string GpuUsageText() override { return gpu_text; }
  std::string thread_text, gpu_text;
};

// Each call is a full collection with side effects: it takes the queued events and starts a new
// duration period.
std::vector<StatsEvent> CollectSystemInfo(WebrtcStatistics& registry) {
  return CollectEvents(registry, "system_info", "shared");
}

// Reads attribute names from the event's text, because the parsed attributes would not show the
// order in which they were set.
std::vector<std::string> Members(const StatsEvent& e) {
  std::vector<std::string> names;
  // Setting order is the text's line order.
  size_t at = 0;
  while ((at = e.text.find("{\"attr_", at)) != std::string::npos) {
    // The searched prefix is seven characters long, so the name starts at `at + 7` and runs to the
    // next quote: `{"attr_cpu_cores":8}` yields "cpu_cores". The search then resumes at that
    // quote.
    const size_t end = e.text.find('"', at + 7);
    names.push_back(e.text.substr(at + 7, end - at - 7));
    at = end;
  }
  return names;
}

// Leaves the four optional fields (extra text, instruction flags, brand and model) at their
// defaults, so a test that wants them sets them itself.
SystemDescription Description() {
  SystemDescription d;
  d.cpu_cores = 8;
  d.physical_cores = 4;
  d.cpu_frequency = 2400000;
  d.cpu_vendor = "Intel";
  d.cpu_uarch = "Sky Lake";
  d.cpu_brand = "Intel(R) Core(TM) i7";
  d.cpu_id = 0x906ea;
  d.os_name = "Linux";
  d.os_version = "6.1";
  d.gpu_vendor = "Mesa";
  return d;
}

TEST(SystemInfoStatsSourceTest, StartTwiceKeepsOneSourceAndQueuesTheStaticEventsTwice) {
  auto registry = std::make_shared<WebrtcStatistics>();
  HardWareInfoStats::Options options;
  options.reader = std::make_shared<FakeLoad>();
  options.description = Description();
  HardWareInfoStats::StartStats(registry, options);
  // Puts 30 ms between the two registrations. A duration under 30 at the collection can then only
  // be counted from the second one.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  HardWareInfoStats::StartStats(registry, options);
  EXPECT_EQ(registry->SourceCount("system_info"), 1u);

  std::vector<StatsEvent> events = CollectSystemInfo(*registry);
  std::vector<std::string> names;
  for (const StatsEvent& e : events) names.push_back(e.event);
  std::sort(names.begin(), names.end());
  // Two starts queue three static events each, and the one collection adds a single load sample:
  // seven in all.
  EXPECT_EQ(names, (std::vector<std::string>{"cpu_info", "cpu_info", "gpu_info", "gpu_info", "stats", "system_info",
                                             "system_info"}));
  for (const StatsEvent& e : events) {
    if (e.event != "stats") continue;
    // Ten attributes by default (no thread or GPU text is measured), the
    // duration last, in ms since the (re)registration.
    EXPECT_EQ(Members(e), (std::vector<std::string>{"cpu_cores", "cpu_frequency", "process_cpu", "max_process_cpu",
                                                    "system_cpu", "max_system_cpu", "total_memory", "process_mem",
                                                    "system_mem", "duration_ms"}));
    EXPECT_EQ(e.level, 2);
    EXPECT_DOUBLE_EQ(e.attributes["attr_cpu_frequency"].asDouble(), 2400.0);
    EXPECT_DOUBLE_EQ(e.attributes["attr_max_system_cpu"].asDouble(), 75.5);
    EXPECT_EQ(e.attributes["attr_process_mem"].asInt(), 300);
    EXPECT_LT(e.attributes["attr_duration_ms"].asInt(), 30);  // the second start restarted the period
    EXPECT_GE(e.attributes["attr_duration_ms"].asInt(), 0);
  }
  // Every event in ms on the statistics clock: within this test's second.
  for (const StatsEvent& e : events) EXPECT_LE(std::abs(e.time_ms - StatsNowMs()), 1000) << e.event;

  HardWareInfoStats::StopStats(registry);
  EXPECT_EQ(registry->SourceCount("system_info"), 0u);
  // The stop has to clear both places: the registry's list, checked above, and the table, checked
  // here.
  EXPECT_EQ(HardWareInfoStats::SourceOf(registry), nullptr);
  // Recording starts after the successful stop, so the counts below cover only the two calls made
  // without a source.
  vela::testing::LineRecorder log;
  HardWareInfoStats::StopStats(registry);
  HardWareInfoStats::PerformanceLevelStats(registry, PerformanceLevels{});
  EXPECT_EQ(log.Count("HardWareInfo StopStats: stats_source not found. config:"), 1u);
  EXPECT_EQ(log.Count("HardWareInfo PerformanceLevelStats: stats_source not found. config:"), 1u);
}

// Checks that optional fields are left out when empty or zero and sent when set, by counting the
// attributes of each event.
TEST(SystemInfoStatsSourceTest, OptionalAttributes) {
  struct Case {
    const char* what;
    std::string extra;
    uint64_t instruction;
    std::string brand, model;
    // The CPU event has seven fixed attributes and up to two optional ones; the system event has
    // two fixed and two optional. Hence 7 and 2 for the plain case, 9 and 4 with everything set.
    size_t cpu_members, system_members;
  } cases[] = {
      {"plain", "", 0, "", "", 7, 2},
      {"everything", "Core i7_9", 0x3f, "Lenovo", "ThinkPad", 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto registry = std::make_shared<WebrtcStatistics>();
    // No reader is set, which makes CollectStats return at once and leaves the static events for
    // the direct drain below.
    HardWareInfoStats::Options options;
    options.description = Description();
    options.description.cpu_extra = c.extra;
    options.description.cpu_instruction = c.instruction;
    options.description.brand = c.brand;
    options.description.device_model = c.model;
    HardWareInfoStats::StartStats(registry, options);
    // Without a reader a collection yields nothing; the events stay queued.
    EXPECT_TRUE(CollectSystemInfo(*registry).empty());
    std::shared_ptr<SystemInfoStatsSource> source = HardWareInfoStats::SourceOf(registry);
    ASSERT_TRUE(source);
    StatsEventList out;
    // Goes around CollectStats and its reader check. Finding all three events shows that the empty
    // collection took none of them.
    source->DrainEvents(&out);
    ASSERT_EQ(out.size(), 3u);
    while (!out.empty()) {
      StatsEvent e = out.PopFront();
      EXPECT_EQ(e.level, 1);
      if (e.event == "cpu_info") {
        EXPECT_EQ(Members(e).size(), c.cpu_members);
        if (c.cpu_members == 9) {
          // Index 7 is the first place after the seven fixed attributes, and the extra text is set
          // before the instruction flags.
          EXPECT_EQ(Members(e)[7], "cpu_extra");
        }
      }
      if (e.event == "system_info") {
        EXPECT_EQ(Members(e).size(), c.system_members);
      }
      if (e.event == "gpu_info") {
        EXPECT_EQ(e.attributes["attr_vendor"].asString(), "Mesa");
      }
    }
    HardWareInfoStats::StopStats(registry);
  }
}

// The load has text to give in both rounds, so only the switches decide whether the attributes
// appear.
TEST(SystemInfoStatsSourceTest, MeasuredTextsFollowTheirSwitches) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    auto registry = std::make_shared<WebrtcStatistics>();
    auto load = std::make_shared<FakeLoad>();
    load->thread_text = "zuv-sdk-main:3.5;";
    load->gpu_text = "12";
    HardWareInfoStats::Options options;
    options.reader = load;
    options.switches = {on, on};
    // Without the static events the first collection holds the load sample alone, so `events[0]`
    // is known to be it.
    options.report_static = false;
    HardWareInfoStats::StartStats(registry, options);
    std::vector<StatsEvent> events = CollectSystemInfo(*registry);
    ASSERT_EQ(events.size(), 1u);
    std::vector<std::string> members = Members(events[0]);
    // Ten fixed attributes, plus the thread and GPU texts when both switches are on.
    EXPECT_EQ(members.size(), on ? 12u : 10u);
    EXPECT_EQ(events[0].attributes.isMember("attr_thread_cpu"), on);
    EXPECT_EQ(events[0].attributes.isMember("attr_system_gpu"), on);
    // The duration is set after the optional texts, so it stays last in either round.
    EXPECT_EQ(members.back(), "duration_ms");

    HardWareInfoStats::PerformanceLevelStats(registry, PerformanceLevels{3, -1, 2, 1});
    events = CollectSystemInfo(*registry);
    // The first collection emptied the queue; this one brings a new load sample and the level
    // event.
    ASSERT_EQ(events.size(), 2u);
    // The two events may carry the same millisecond and come in either order, so the level event
    // is picked by name.
    const StatsEvent& perf = events[0].event == "perf_level" ? events[0] : events[1];
    // Compares the whole text to fix the order of the levels as well as their values; the -1 comes
    // out as 0.
    EXPECT_EQ(perf.text,
              "      {\"attr_beauty_level\":3},\n      {\"attr_virtual_bg_level\":0},\n"
              "      {\"attr_video_codec_level\":2},\n      {\"attr_video_render_level\":1},\n");
    HardWareInfoStats::StopStats(registry);
  }
}

// A client's registry gone with its source still in the table: the next
// client's start neither reuses nor touches it.
TEST(SystemInfoStatsSourceTest, ARegistryGoneLeavesTheNextClientAlone) {
  auto a = std::make_shared<WebrtcStatistics>();
  HardWareInfoStats::StartStats(a, HardWareInfoStats::Options{});
  // Only a weak reference is kept, so the test itself does not hold the source it expects to see
  // destroyed.
  std::weak_ptr<SystemInfoStatsSource> a_source = HardWareInfoStats::SourceOf(a);
  // Destroys the registry without a stop. Its entry stays in the table, since only a later lookup
  // sweeps it out.
  a.reset();
  auto b = std::make_shared<WebrtcStatistics>();
  HardWareInfoStats::StartStats(b, HardWareInfoStats::Options{});
  // The lookup in `b`'s start removed `a`'s entry, and the source was destroyed by the time that
  // call returned.
  EXPECT_TRUE(a_source.expired());
  EXPECT_EQ(b->SourceCount("system_info"), 1u);
  HardWareInfoStats::StopStats(b);
  // A null registry returns right after the log line, before the table is touched.
  HardWareInfoStats::StartStats(nullptr, HardWareInfoStats::Options{});  // nothing
}


// The events' names in name order: events of one millisecond leave the
// queue in no fixed order.
std::vector<std::string> EventNames(const std::vector<StatsEvent>& events) {
  std::vector<std::string> names;
  for (const StatsEvent& e : events) names.push_back(e.event);
  std::sort(names.begin(), names.end());
  return names;
}

// Lines that end with `text`.
size_t LinesEndingWith(const vela::testing::LineRecorder& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : log.Matching(text)) {
    std::string_view v = line;
    while (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    // The length is compared first because the subtraction is unsigned and would wrap for a line
    // shorter than `text`. The condition adds 0 or 1 to the count.
    n += v.size() >= text.size() && v.substr(v.size() - text.size()) == text;
  }
  return n;
}

// Returns the first event of that name, or null. The pointer leads into `events`, so the vector
// must outlive it and stay unchanged.
const StatsEvent* Find(const std::vector<StatsEvent>& events, const std::string& name) {
  for (const StatsEvent& e : events)
    if (e.event == name) return &e;
  return nullptr;
}

// A start on this machine: the description of the process-wide hardware
// information, in the order cpu_info, system_info, gpu_info, after the
// collection's "stats".
TEST(HardWareInfoStatsTest, AStartOnThisMachineQueuesItsDescription) {
  auto config = std::make_shared<MvxConfig>();
  auto registry = std::make_shared<WebrtcStatistics>();
  vela::testing::LineRecorder log;
  HardWareInfoStats::StartStats(registry, config);
  vela::base::HardWareInfo* info = vela::base::HardWareInfo::GetInstance();
  const std::vector<StatsEvent> events = CollectSystemInfo(*registry);
  ASSERT_EQ(EventNames(events), (std::vector<std::string>{"cpu_info", "gpu_info", "stats", "system_info"}));
  // Stops the test if an event is absent, because the lines below use the found pointers without a
  // check of their own.
  ASSERT_TRUE(Find(events, "cpu_info") && Find(events, "system_info") && Find(events, "gpu_info"));
  const Json::Value& cpu = Find(events, "cpu_info")->attributes;
  EXPECT_EQ(cpu["attr_cpu_vendor"].asString(), info->GetCpuInfo().vendor);
  EXPECT_FALSE(cpu["attr_cpu_vendor"].asString().empty());
  // Every core's design, not core 0's alone.
  EXPECT_EQ(cpu["attr_cpu_uarch"].asString(), info->micro_architecture_list());
  // The list holds one name per physical core, parted by commas: three commas mean four names,
  // which must equal four cores.
  EXPECT_EQ(std::count(info->micro_architecture_list().begin(), info->micro_architecture_list().end(), ',') + 1,
            static_cast<long>(info->GetCpuInfo().physical_cores));
  EXPECT_EQ(cpu["attr_cpu_cores"].asUInt(), info->GetLogicalCoreCount());
  EXPECT_EQ(cpu["attr_cpu_brand"].asString(), info->brand());
  // SSE and SSE2 at least.
  EXPECT_EQ(cpu["attr_cpu_instruction"].asUInt64() & 0x3, 0x3u);
  EXPECT_EQ(cpu["attr_cpu_instruction"].asUInt64(), info->instruction_flags());
  // Nothing names the system or the GPU on Linux.
  EXPECT_EQ(Find(events, "system_info")->attributes["attr_os_name"].asString(), "");
  EXPECT_EQ(Find(events, "gpu_info")->attributes["attr_vendor"].asString(), "");
  char text[64];
  // The log names the configuration by its address, so the expected line is built from the same
  // pointer. Both numbers are 1 because neither this configuration nor the process-wide one has
  // the switch off.
  snprintf(text, sizeof(text), "HardWareInfo StartStats: %p, enable 1 (1)", static_cast<void*>(config.get()));
  EXPECT_EQ(LinesEndingWith(log, text), 1u) << ::testing::PrintToString(log.Matching("StartStats"));
  HardWareInfoStats::StopStats(registry, config);
  snprintf(text, sizeof(text), "HardWareInfo StopStats: %p", static_cast<void*>(config.get()));
  EXPECT_EQ(LinesEndingWith(log, text), 1u);
  EXPECT_EQ(registry->SourceCount("system_info"), 0u);
}

TEST(HardWareInfoStatsTest, EachRegistryHasItsOwnSourceAndTheSwitchKeepsOnlyTheLoad) {
  auto on = std::make_shared<MvxConfig>();
  auto off = std::make_shared<MvxConfig>();
  // Changes this configuration alone. The process-wide switch stays on, which is why the line
  // expected below reads 0 with 1 in brackets.
  off->WithLock([](MvxConfig& c) { c.hardware_info_config_.enableHaredwareInfoStats = false; });
  auto a = std::make_shared<WebrtcStatistics>();
  auto b = std::make_shared<WebrtcStatistics>();
  vela::testing::LineRecorder log;
  HardWareInfoStats::StartStats(a, on);
  HardWareInfoStats::StartStats(b, off);
  // Two starts were logged, but only `b`'s had its switch off.
  EXPECT_EQ(log.Count(", enable 0 (1)"), 1u);
  EXPECT_EQ(EventNames(CollectSystemInfo(*a)), (std::vector<std::string>{"cpu_info", "gpu_info", "stats", "system_info"}));
  // Registered, reporting the load, but no description.
  EXPECT_EQ(EventNames(CollectSystemInfo(*b)), (std::vector<std::string>{"stats"}));
  // A second start queues the description again.
  HardWareInfoStats::StartStats(a, on);
  EXPECT_EQ(EventNames(CollectSystemInfo(*a)), (std::vector<std::string>{"cpu_info", "gpu_info", "stats", "system_info"}));
  EXPECT_EQ(a->SourceCount("system_info"), 1u);
  HardWareInfoStats::StopStats(a, on);
  EXPECT_EQ(a->SourceCount("system_info"), 0u);
  // Stopping `a` must erase only its own entry: `b` is still registered and still delivers a load
  // sample.
  EXPECT_EQ(b->SourceCount("system_info"), 1u);
  EXPECT_EQ(EventNames(CollectSystemInfo(*b)), (std::vector<std::string>{"stats"}));
  HardWareInfoStats::StopStats(b, off);
}

// Stands in for the processor's feature query: it answers yes to a single bit, and only when built
// with `true`, so the levels do not depend on the machine running the test.
class FeatureSet : public vela::base::CpuFeatureSource {
 public:
  explicit FeatureSet(bool avx2) : avx2_(avx2) {}
  bool HasFeature(int bit) const override { return bit == 9 && avx2_; }

 private:
  const bool avx2_;
};

// The defaults after a preload without a device-performance section: level
// 3 with the AVX2 mask for beauty, virtual background and render, 0 for the
// codec.
TEST(HardWareInfoStatsTest, PerformanceLevelsOfTheDefaultEntries) {
  struct Case {
    bool avx2;
    PerformanceLevels expected;
  };
  // With the feature present the three masked entries keep level 3; without it they fall to 0. The
  // codec is 0 in both cases.
  const Case cases[] = {{true, {3, 3, 0, 3}}, {false, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.avx2);
    // Declared before `info`, which is given its address, and so destroyed after it.
    const FeatureSet features(c.avx2);
    vela::base::HardWareInfoSettings settings;
    vela::base::HardWareInfo info(settings, {[] { return int64_t{0}; }, [] { return int64_t{0}; }}, &features);
    auto config = std::make_shared<MvxConfig>();
    config->SetDefaultDevicePerformanceConfig();
    auto registry = std::make_shared<WebrtcStatistics>();
    HardWareInfoStats::StartStats(registry, HardWareInfoStats::OptionsFor(config, &info));
    // Empties the queue of the start's three static events, so the next collection holds only the
    // level event and a load sample.
    CollectSystemInfo(*registry);
    HardWareInfoStats::PerformanceLevelStats(registry, config, &info);
    std::vector<StatsEvent> events = CollectSystemInfo(*registry);
    ASSERT_EQ(EventNames(events), (std::vector<std::string>{"perf_level", "stats"}));
    const Json::Value& perf = Find(events, "perf_level")->attributes;
    EXPECT_EQ(perf["attr_beauty_level"].asInt(), c.expected.beauty);
    EXPECT_EQ(perf["attr_virtual_bg_level"].asInt(), c.expected.virtual_background);
    EXPECT_EQ(perf["attr_video_codec_level"].asInt(), c.expected.video_codec);
    EXPECT_EQ(perf["attr_video_render_level"].asInt(), c.expected.video_render);

    // After the stop the levels are still computed and logged, then warned.
    HardWareInfoStats::StopStats(registry, config);
    vela::testing::LineRecorder log;
    HardWareInfoStats::PerformanceLevelStats(registry, config, &info);
    // One line for each of the four features: the levels are computed before the source is looked
    // up, so its absence does not skip them.
    EXPECT_EQ(log.Count("VerifyDevicePerformanceLevel"), 4u);
    // The "0x" shows that the warning names the configuration's address and not the 0 written for
    // none.
    EXPECT_EQ(log.Count("HardWareInfo PerformanceLevelStats: stats_source not found. config:0x"), 1u);
  }
}

// An empty configuration: the process-wide switches, written as 0.
TEST(HardWareInfoStatsTest, AnEmptyConfigurationIsTheProcessWideOne) {
  auto registry = std::make_shared<WebrtcStatistics>();
  vela::testing::LineRecorder log;
  // With no configuration of its own, the start takes its switch from the process-wide one, so
  // both numbers in the line come from the same place.
  HardWareInfoStats::StartStats(registry, std::shared_ptr<MvxConfig>());
  EXPECT_EQ(LinesEndingWith(log, "HardWareInfo StartStats: 0, enable 1 (1)"), 1u) << ::testing::PrintToString(
      log.Matching("HardWareInfo StartStats"));
  EXPECT_EQ(log.Count("get mvx_config with null_shared_ptr"), 0u);
  EXPECT_EQ(registry->SourceCount("system_info"), 1u);
  HardWareInfoStats::StopStats(registry);
  // The first stop removed the source, so this one finds nothing and warns.
  HardWareInfoStats::StopStats(registry);
  // Matched at the line's end, because "config:0" alone would also be found in a line with an
  // address such as "config:0x...".
  EXPECT_EQ(LinesEndingWith(log, "HardWareInfo StopStats: stats_source not found. config:0"), 1u);
}

// A start restarts the process CPU measurement of the hardware information
// it names: the first sample after it measures from the start.
TEST(HardWareInfoStatsTest, AStartRestartsTheProcessCpuBaseline) {
  // Clocks moved by hand, so the CPU share follows from the numbers alone and not from real time.
  // They are declared before `info`, whose clock functions refer to them.
  std::atomic<int64_t> wall_ms{100000};
  std::atomic<int64_t> cpu_ns{0};
  vela::base::HardWareInfoSettings settings;
  settings.enable_hardware_info_stats = false;
  vela::base::HardWareInfo info(settings, {[&] { return wall_ms.load() * 1000000; }, [&] { return cpu_ns.load(); }});
  // Fixes the divisor of the percentage; with the machine's own core count the expected 25 would
  // vary.
  info.SetLogicalCoreCountForTesting(2);
  cpu_ns = 150000000000;  // long before the start: 1.5 cores for 100 s
  auto registry = std::make_shared<WebrtcStatistics>();
  HardWareInfoStats::Options options = HardWareInfoStats::OptionsFor(nullptr, &info);
  HardWareInfoStats::StartStats(registry, options);
  wall_ms += 1000;
  cpu_ns += 500000000;  // a quarter of the two cores for the second since
  // 0.5 s of CPU time over 1 s is half a core, or 25 percent of two. Were the baseline not reset
  // by the start, the 150 s used earlier would count too.
  EXPECT_NEAR(info.GetProcessCpuUsage(), 25, 0.01);
  // The start also reported the static descriptions, which may come first
  // when they share the collection's millisecond: read the load sample.
  std::vector<StatsEvent> events = CollectSystemInfo(*registry);
  auto sample = std::find_if(events.begin(), events.end(), [](const StatsEvent& e) { return e.event == "stats"; });
  ASSERT_NE(sample, events.end());
  // Neither clock has moved since the reading above, so the collection must report the same 25.
  EXPECT_NEAR(sample->attributes["attr_process_cpu"].asDouble(), 25, 0.01);
  // The source's reader points at the local `info`, so the entry is dropped before `info` is
  // destroyed at the end of the test.
  HardWareInfoStats::StopStats(registry);
}

}  // namespace
}  // namespace vela::media
