#include "media_engine/stats/system_info_stats_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace {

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

std::vector<StatsEvent> CollectSystemInfo(WebrtcStatistics& registry) {
  return CollectEvents(registry, "system_info", "shared");
}

std::vector<std::string> Members(const StatsEvent& e) {
  std::vector<std::string> names;
  // Setting order is the text's line order.
  size_t at = 0;
  while ((at = e.text.find("{\"attr_", at)) != std::string::npos) {
    const size_t end = e.text.find('"', at + 7);
    names.push_back(e.text.substr(at + 7, end - at - 7));
    at = end;
  }
  return names;
}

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
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  HardWareInfoStats::StartStats(registry, options);
  EXPECT_EQ(registry->SourceCount("system_info"), 1u);

  std::vector<StatsEvent> events = CollectSystemInfo(*registry);
  std::vector<std::string> names;
  for (const StatsEvent& e : events) names.push_back(e.event);
  std::sort(names.begin(), names.end());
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
  EXPECT_EQ(HardWareInfoStats::SourceOf(registry), nullptr);
  vela::testing::LineRecorder log;
  HardWareInfoStats::StopStats(registry);
  HardWareInfoStats::PerformanceLevelStats(registry, PerformanceLevels{});
  EXPECT_EQ(log.Count("HardWareInfo StopStats: stats_source not found. config:"), 1u);
  EXPECT_EQ(log.Count("HardWareInfo PerformanceLevelStats: stats_source not found. config:"), 1u);
}

TEST(SystemInfoStatsSourceTest, OptionalAttributes) {
  struct Case {
    const char* what;
    std::string extra;
    uint64_t instruction;
    std::string brand, model;
    size_t cpu_members, system_members;
  } cases[] = {
      {"plain", "", 0, "", "", 7, 2},
      {"everything", "Core i7_9", 0x3f, "Lenovo", "ThinkPad", 9, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto registry = std::make_shared<WebrtcStatistics>();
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
    source->DrainEvents(&out);
    ASSERT_EQ(out.size(), 3u);
    while (!out.empty()) {
      StatsEvent e = out.PopFront();
      EXPECT_EQ(e.level, 1);
      if (e.event == "cpu_info") {
        EXPECT_EQ(Members(e).size(), c.cpu_members);
        if (c.cpu_members == 9) {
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
    options.report_static = false;
    HardWareInfoStats::StartStats(registry, options);
    std::vector<StatsEvent> events = CollectSystemInfo(*registry);
    ASSERT_EQ(events.size(), 1u);
    std::vector<std::string> members = Members(events[0]);
    EXPECT_EQ(members.size(), on ? 12u : 10u);
    EXPECT_EQ(events[0].attributes.isMember("attr_thread_cpu"), on);
    EXPECT_EQ(events[0].attributes.isMember("attr_system_gpu"), on);
    EXPECT_EQ(members.back(), "duration_ms");

    HardWareInfoStats::PerformanceLevelStats(registry, PerformanceLevels{3, -1, 2, 1});
    events = CollectSystemInfo(*registry);
    ASSERT_EQ(events.size(), 2u);
    const StatsEvent& perf = events[0].event == "perf_level" ? events[0] : events[1];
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
  std::weak_ptr<SystemInfoStatsSource> a_source = HardWareInfoStats::SourceOf(a);
  a.reset();
  auto b = std::make_shared<WebrtcStatistics>();
  HardWareInfoStats::StartStats(b, HardWareInfoStats::Options{});
  EXPECT_TRUE(a_source.expired());
  EXPECT_EQ(b->SourceCount("system_info"), 1u);
  HardWareInfoStats::StopStats(b);
  HardWareInfoStats::StartStats(nullptr, HardWareInfoStats::Options{});  // nothing
}

}  // namespace
}  // namespace vela::media
