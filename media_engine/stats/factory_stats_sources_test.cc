// The dependency factory's device-wide sources: what the audio blocks and
// the network manager's changes become in the registry set at join, that
// nothing is counted without one, and that a new registry starts from zero
// while the old one loses its entries.
#include "media_engine/stats/factory_stats_sources.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media_engine/pc/loopback_network.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/thread.h"

namespace vela::media {
namespace {

constexpr char kShared[] = "shared";

// Counts the capture notifications the registry passes on.
class CaptureCounter : public zuv::base::EndToEndDelayObserver {
 public:
  void OnSendMediaInfo(uint32_t, int32_t, uint32_t) override {}
  void OnPeriodicallySendMediaInfo(uint32_t, int32_t, uint32_t) override {}
  void OnReceiveMediaInfo(uint32_t, int64_t, uint32_t) override {}
  void MarkMediaTime(int32_t kind) override { kind == 0 ? ++audio : ++other; }
  void OnReceivePayloadType(uint32_t, int32_t) override {}
  std::optional<int64_t> GetEndToEndDelay(uint32_t, uint32_t) override { return std::nullopt; }
  void OnReceiveRtpTimestamp(uint32_t, uint32_t) override {}
  std::optional<TimestampOffset> GetTimestampOffset(uint32_t, uint32_t) override { return std::nullopt; }
  std::atomic<int> audio{0};
  std::atomic<int> other{0};
};

const StatsEvent* Find(const std::vector<StatsEvent>& events, const std::string& name) {
  for (const StatsEvent& e : events) {
    if (e.event == name) return &e;
  }
  return nullptr;
}

TEST(FactoryStatsSourcesTest, PeakLevelIsTheLargestMagnitude) {
  struct Case {
    std::vector<int16_t> samples;
    int16_t peak;
  } cases[] = {
      {{}, 0},
      {{0, 0, 0}, 0},
      {{100, -200, 50}, 200},
      {{-32768, 5}, 32767},  // no magnitude of its own in 16 bits
      {{32767, -32767}, 32767},
      {{-1}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(PeakLevel(c.samples.data(), c.samples.size()), c.peak);
}

TEST(FactoryStatsSourcesTest, BlocksCountInTheRegistrySetAndStartAgainInTheNext) {
  auto a = std::make_shared<WebrtcStatistics>();
  auto b = std::make_shared<WebrtcStatistics>();
  auto captured = std::make_shared<CaptureCounter>();
  a->SetSharedObserver(captured);
  FactoryStatsSources sources;
  // Stereo 48 kHz blocks: samples per channel, the peak of both channels.
  std::vector<int16_t> loud(960, 0), quiet(960, 0);
  loud[7] = -16384;
  quiet[3] = 1000;

  sources.SetRecordingRunning(true);  // the device records throughout
  sources.OnRecordedBlock(loud.data(), 480, 2);  // no registry: not counted
  EXPECT_EQ(sources.audio_device_buffer(), nullptr);
  sources.SetRegistry(a);
  EXPECT_EQ(a->SourceCount("audio_device_buffer"), 1u);
  EXPECT_EQ(a->SourceCount("network"), 1u);
  EXPECT_EQ(a->SourceCount("connection"), 1u);
  for (int i = 0; i < 3; ++i) sources.OnRecordedBlock(i == 1 ? loud.data() : quiet.data(), 480, 2);
  sources.OnPlayoutBlock(quiet.data(), 480, 2);
  EXPECT_EQ(captured->audio.load(), 3) << "one capture notification per recorded block, none for playout";
  EXPECT_EQ(captured->other.load(), 0);

  std::vector<StatsEvent> events = CollectEvents(*a, "audio_device_buffer", kShared);
  const StatsEvent* stats = Find(events, "stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->attributes["attr_rec_callbacks"].asUInt(), 3u);
  EXPECT_EQ(stats->attributes["attr_rec_samples"].asUInt(), 3u * 480);
  EXPECT_EQ(stats->attributes["attr_rec_level"].asInt(), 16384);
  EXPECT_EQ(stats->attributes["attr_play_callbacks"].asUInt(), 1u);
  EXPECT_EQ(stats->attributes["attr_play_level"].asInt(), 1000);

  sources.SetRegistry(a);  // the same registry again: the counts go on
  sources.OnRecordedBlock(quiet.data(), 480, 2);
  stats = Find(events = CollectEvents(*a, "audio_device_buffer", kShared), "stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->attributes["attr_rec_callbacks"].asUInt(), 1u);

  sources.SetRegistry(b);
  EXPECT_EQ(a->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(a->SourceCount("network"), 0u);
  EXPECT_EQ(a->SourceCount("connection"), 0u);
  EXPECT_EQ(b->SourceCount("audio_device_buffer"), 1u);
  sources.ReportSetPlayoutDevice("begin", 0);
  const std::vector<StatsEvent> steps = CollectEvents(*b, "connection", kShared);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].event, "set_playout_device");
  EXPECT_TRUE(CollectEvents(*a, "connection", kShared).empty());
  sources.OnPlayoutBlock(loud.data(), 480, 2);
  stats = Find(events = CollectEvents(*b, "audio_device_buffer", kShared), "stats");
  ASSERT_NE(stats, nullptr);
  EXPECT_EQ(stats->attributes["attr_rec_callbacks"].asUInt(), 0u) << "a new source counts from zero";
  EXPECT_EQ(stats->attributes["attr_play_callbacks"].asUInt(), 1u);
  EXPECT_EQ(captured->audio.load(), 4) << "b has no shared observer";

  sources.ClearRegistry(a);  // a left after b joined: b's stay
  EXPECT_EQ(b->SourceCount("audio_device_buffer"), 1u);
  sources.ClearRegistry(b);
  EXPECT_EQ(b->SourceCount("audio_device_buffer"), 0u);
  sources.OnRecordedBlock(loud.data(), 480, 2);
  EXPECT_EQ(captured->audio.load(), 4);
  a->SetSharedObserver(nullptr);
}

TEST(FactoryStatsSourcesTest, ARegistryGoneWithoutLeavingIsNotKeptNorFed) {
  FactoryStatsSources sources;
  sources.SetPlayoutRunning(true);
  std::vector<int16_t> block(480, 3);
  {
    auto registry = std::make_shared<WebrtcStatistics>();
    sources.SetRegistry(registry);
  }
  EXPECT_EQ(sources.registry(), nullptr);
  EXPECT_EQ(sources.audio_device_buffer(), nullptr);
  sources.OnRecordedBlock(block.data(), 480, 1);
  sources.OnNetworksChanged("lo");
  auto next = std::make_shared<WebrtcStatistics>();
  sources.SetRegistry(next);
  EXPECT_EQ(next->SourceCount("audio_device_buffer"), 1u);
}

// A listener hears the registry at once and then each change, in order,
// with the other sources already in the new registry; a repeat of the same
// registry is no change; once removed it hears nothing.
TEST(FactoryStatsSourcesTest, RegistryListenersFollowEachChange) {
  FactoryStatsSources sources;
  auto first = std::make_shared<WebrtcStatistics>();
  auto second = std::make_shared<WebrtcStatistics>();
  sources.SetRegistry(first);
  std::vector<WebrtcStatistics*> heard;
  std::vector<size_t> network_sources;
  const int id = sources.AddRegistryListener([&](const std::shared_ptr<WebrtcStatistics>& registry) {
    heard.push_back(registry.get());
    network_sources.push_back(registry ? registry->SourceCount("network") : 0);
  });
  EXPECT_NE(id, 0);
  sources.SetRegistry(first);
  sources.SetRegistry(second);
  sources.ClearRegistry(first);  // not the one set: nothing
  sources.ClearRegistry(second);
  EXPECT_EQ(heard, (std::vector<WebrtcStatistics*>{first.get(), second.get(), nullptr}));
  EXPECT_EQ(network_sources, (std::vector<size_t>{1, 1, 0}));
  EXPECT_EQ(first->SourceCount("network"), 0u);
  sources.RemoveRegistryListener(id);
  sources.SetRegistry(first);
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(sources.AddRegistryListener(nullptr), 0);
}

// "audio_device_buffer" is in the registry only while a direction of the
// device runs; the other sources do not depend on the device.
TEST(FactoryStatsSourcesTest, TheAudioSourceIsRegisteredWhileTheDeviceRuns) {
  enum Step { kRec, kStopRec, kPlay, kStopPlay, kSet, kClear };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    size_t registered;  // "audio_device_buffer" entries after the steps
  } rows[] = {
      {"registry only", {kSet}, 0},
      {"recording", {kSet, kRec}, 1},
      {"playout", {kSet, kPlay}, 1},
      {"both", {kSet, kRec, kPlay}, 1},
      {"started before the registry", {kRec, kSet}, 1},
      {"started and stopped before", {kPlay, kStopPlay, kSet}, 0},
      {"recording stopped", {kSet, kRec, kStopRec}, 0},
      {"one of two stopped", {kSet, kRec, kPlay, kStopRec}, 1},
      {"both stopped", {kSet, kRec, kPlay, kStopPlay, kStopRec}, 0},
      {"stopped twice", {kSet, kRec, kStopRec, kStopRec}, 0},
      {"started twice, stopped once", {kSet, kPlay, kPlay, kStopPlay}, 0},
      {"started again", {kSet, kRec, kStopRec, kRec}, 1},
      {"cleared while running", {kSet, kRec, kClear}, 0},
      {"stopped without a registry", {kSet, kRec, kClear, kStopRec, kSet}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto registry = std::make_shared<WebrtcStatistics>();
    FactoryStatsSources sources;
    for (Step step : row.steps) {
      switch (step) {
        case kRec: sources.SetRecordingRunning(true); break;
        case kStopRec: sources.SetRecordingRunning(false); break;
        case kPlay: sources.SetPlayoutRunning(true); break;
        case kStopPlay: sources.SetPlayoutRunning(false); break;
        case kSet: sources.SetRegistry(registry); break;
        case kClear: sources.ClearRegistry(registry); break;
      }
    }
    EXPECT_EQ(registry->SourceCount("audio_device_buffer"), row.registered);
    const bool set = row.steps.back() != kClear;
    EXPECT_EQ(registry->SourceCount("network"), set ? 1u : 0u);
    EXPECT_EQ(registry->SourceCount("connection"), set ? 1u : 0u);
  }
}

// A period while the device was stopped is carried by the first report after
// it starts again; with the report optimisation, a start or stop leaves the
// direction out of the next report.
TEST(FactoryStatsSourcesTest, AStoppedPeriodCountsAndTheOptimisationMarksTheDirection) {
  std::vector<int16_t> block(480, 100);
  for (const bool optimisation : {false, true}) {
    SCOPED_TRACE(optimisation ? "optimisation on" : "optimisation off");
    auto registry = std::make_shared<WebrtcStatistics>();
    FactoryStatsSources sources(optimisation);
    sources.SetRegistry(registry);
    sources.SetRecordingRunning(true);
    sources.SetPlayoutRunning(true);
    sources.OnRecordedBlock(block.data(), 480, 1);
    sources.OnPlayoutBlock(block.data(), 480, 1);
    std::vector<StatsEvent> events = CollectEvents(*registry, "audio_device_buffer", kShared);
    const StatsEvent* stats = Find(events, "stats");
    ASSERT_NE(stats, nullptr);
    // Both directions changed since the source was made.
    EXPECT_EQ(stats->attributes.isMember("attr_rec_callbacks"), !optimisation);
    EXPECT_EQ(stats->attributes.isMember("attr_play_callbacks"), !optimisation);

    sources.SetPlayoutRunning(false);  // recording goes on
    sources.OnPlayoutBlock(block.data(), 480, 1);
    sources.OnRecordedBlock(block.data(), 480, 1);
    stats = Find(events = CollectEvents(*registry, "audio_device_buffer", kShared), "stats");
    ASSERT_NE(stats, nullptr);
    ASSERT_TRUE(stats->attributes.isMember("attr_rec_callbacks"));
    EXPECT_EQ(stats->attributes["attr_rec_callbacks"].asUInt(), 1u) << "the period's count";
    EXPECT_EQ(stats->attributes.isMember("attr_play_callbacks"), !optimisation);

    sources.SetRecordingRunning(false);  // nothing runs: not collected
    EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 0u);
    EXPECT_TRUE(CollectEvents(*registry, "audio_device_buffer", kShared).empty());
    for (int i = 0; i < 4; ++i) sources.OnRecordedBlock(block.data(), 480, 1);
    sources.SetRecordingRunning(true);
    stats = Find(events = CollectEvents(*registry, "audio_device_buffer", kShared), "stats");
    ASSERT_NE(stats, nullptr);
    if (!optimisation) {
      ASSERT_TRUE(stats->attributes.isMember("attr_rec_callbacks"));
      EXPECT_EQ(stats->attributes["attr_rec_callbacks"].asUInt(), 4u) << "the blocks while stopped";
      continue;
    }
    // The report after the change leaves recording out (its period's counts
    // with it); the next one has it again.
    EXPECT_FALSE(stats->attributes.isMember("attr_rec_callbacks")) << "recording changed";
    sources.OnRecordedBlock(block.data(), 480, 1);
    stats = Find(events = CollectEvents(*registry, "audio_device_buffer", kShared), "stats");
    ASSERT_NE(stats, nullptr);
    ASSERT_TRUE(stats->attributes.isMember("attr_rec_callbacks"));
    EXPECT_EQ(stats->attributes["attr_rec_callbacks"].asUInt(), 1u);
  }
}

// Starts and stops of both directions, registry changes and blocks from
// threads of their own: no registration is lost or left behind, so when
// everything stops no registry holds the source, and a start then registers
// it once, in the registry set last.
TEST(FactoryStatsSourcesTest, StartsStopsAndRegistryChangesFromManyThreads) {
  auto a = std::make_shared<WebrtcStatistics>();
  auto b = std::make_shared<WebrtcStatistics>();
  FactoryStatsSources sources;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (const bool recording : {true, false}) {
    threads.emplace_back([&, recording] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        recording ? sources.SetRecordingRunning(i % 2 == 0) : sources.SetPlayoutRunning(i % 3 != 0);
      }
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 500; ++i) sources.SetRegistry(i % 2 ? a : b);
  });
  threads.emplace_back([&] {
    std::vector<int16_t> block(480, 7);
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 4000; ++i) {
      sources.OnRecordedBlock(block.data(), 480, 1);
      sources.OnPlayoutBlock(block.data(), 480, 1);
    }
  });
  go = true;
  for (std::thread& t : threads) t.join();
  sources.SetRecordingRunning(false);
  sources.SetPlayoutRunning(false);
  EXPECT_EQ(a->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(b->SourceCount("audio_device_buffer"), 0u);
  sources.SetPlayoutRunning(true);
  EXPECT_EQ(a->SourceCount("audio_device_buffer"), 1u) << "the registry set last";
  EXPECT_EQ(b->SourceCount("audio_device_buffer"), 0u);
  EXPECT_EQ(b->SourceCount("network"), 0u);
}

TEST(FactoryStatsSourcesTest, NetworkListChangesAndTurnUpdatesAreQueued) {
  auto registry = std::make_shared<WebrtcStatistics>();
  auto sources = std::make_shared<FactoryStatsSources>();
  sources->SetRegistry(registry);
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  ASSERT_TRUE(network->Start());
  std::unique_ptr<LoopbackNetworkManager> manager;
  std::unique_ptr<NetworkChangeWatch> watch;
  network->BlockingCall([&] {
    manager = std::make_unique<LoopbackNetworkManager>();
    watch = std::make_unique<NetworkChangeWatch>(manager.get(), sources);
    manager->StartUpdating();
  });
  std::vector<StatsEvent> events;
  for (int i = 0; i < 200 && events.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events = CollectEvents(*registry, "network", kShared);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "network_change");
  EXPECT_EQ(events[0].attributes["attr_info"].asString(), "lo 127.0.0.1/8 Loopback;");

  sources->OnTurnUpdate("127.0.0.1", "127.0.0.1:3478");
  events = CollectEvents(*registry, "network", kShared);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "turn_update");
  EXPECT_EQ(events[0].attributes["attr_local_ip"].asString(), "127.0.0.1");
  EXPECT_EQ(events[0].attributes["attr_turn_address"].asString(), "127.0.0.1:3478");

  // The manager goes first; the watch then goes without touching it.
  network->BlockingCall([&] {
    manager->StopUpdating();
    manager.reset();
    watch.reset();
  });
  network->Stop();
}

}  // namespace
}  // namespace vela::media
